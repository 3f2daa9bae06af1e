#pragma once
// Small RAII and error handling around Xlib, shared by the hotkey listener,
// the accessibility check and typing.
#include <X11/Xlib.h>

#include <memory>

namespace qbt::platform {

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens the display named by $DISPLAY; nothing when there is none. Makes Xlib
// thread-safe first, since the hotkey thread, typing and the tests each use a
// connection of their own from different threads.
DisplayPtr open_display();

// What open_display does before opening, for code whose library opens the
// display itself (libxdo): thread-safe Xlib and our error handler.
void prepare_xlib();

// Collects X protocol errors raised on this thread while it lives (a key grab
// that another client already holds must be an error value). Errors outside
// any trap are ignored: Xlib's default handler would end the process. Traps
// do not nest.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;
  ~XErrorTrap();

  // Waits for the server to process every request sent so far, then returns
  // the first error code seen (Success when none).
  int sync();

 private:
  Display* display_;
};

}  // namespace qbt::platform
