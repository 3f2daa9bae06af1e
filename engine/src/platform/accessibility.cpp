/*
 * Opens a display and reports whether it offers the XTEST extension; without a display the answer
 * is false.
 */
#include "platform/accessibility.hpp"

#include "platform/x11.hpp"

#include <X11/extensions/XTest.h>

namespace qbt::platform {

bool accessibility_trusted() {
  DisplayPtr display = open_display();
  if (!display) return false;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor) == True;
}

}  // namespace qbt::platform
