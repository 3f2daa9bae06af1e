/*
 * Checks both grants by trying the resource itself: a one-channel float record stream on the
 * default source, opened and freed at once, and an X display asked for XTEST, closed on return.
 */
#include "Permissions.hpp"

#include "Logging.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <memory>

namespace Permissions {

bool microphoneGranted() {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
  int error = 0;
  // The unique_ptr frees the stream on every return, so the check leaves nothing open.
  std::unique_ptr<pa_simple, decltype(&pa_simple_free)> stream(
      pa_simple_new(nullptr, "Orvane", PA_STREAM_RECORD, nullptr, "Microphone check", &spec, nullptr,
                    nullptr, &error),
      &pa_simple_free);
  if (!stream) qCWarning(lcAudio, "Default audio source cannot be opened: %s", pa_strerror(error));
  return stream != nullptr;
}

bool accessibilityTrusted() {
  std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr), &XCloseDisplay);
  if (!display) return false;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  return XTestQueryExtension(display.get(), &eventBase, &errorBase, &major, &minor) == True;
}

}  // namespace Permissions
