#pragma once
// Whether this process may watch the global hotkey and post keystrokes. On X11
// that needs nothing but a display that offers the XTEST extension (used to
// type); there is no prompt to show.
namespace qbt::platform {

bool accessibility_trusted();

}  // namespace qbt::platform
