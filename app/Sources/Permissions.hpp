#pragma once

// Linux has no per-application grant for either: what the engine needs is
// checked directly.
namespace Permissions {

// The default PulseAudio (or PipeWire) source can be opened for recording.
// Blocks while it talks to the sound server: call it off the main thread.
bool microphoneGranted();

// An X display can be opened and offers XTEST, which the engine needs to grab
// the hotkey and type text (the engine's own accessibility test).
bool accessibilityTrusted();

}  // namespace Permissions
