#include "platform/x11.hpp"

#include <mutex>

namespace qbt::platform {
namespace {

struct TrapState {
  XErrorTrap* trap = nullptr;
  Display* display = nullptr;
  int first_error = Success;
};
thread_local TrapState t_trap;

// Xlib's default handler ends the process on any protocol error. An error is
// the server's answer to one request (a key that another client grabs, a
// window that has just gone): the engine must not die of it.
int trap_handler(Display* display, XErrorEvent* event) {
  if (t_trap.trap && t_trap.display == display && t_trap.first_error == Success)
    t_trap.first_error = event->error_code;
  return 0;
}

// Xlib's own I/O error handler ends the process. Ours returns, which hands the
// decision to the display's exit handler: Xlib's default one still exits, and
// a connection that sets its own (XSetIOErrorExitHandler) survives a lost
// server.
int io_error_handler(Display*) { return 0; }

void install_trap_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(trap_handler);
    XSetIOErrorHandler(io_error_handler);
  });
}

}  // namespace

void prepare_xlib() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
  install_trap_handler();
}

DisplayPtr open_display() {
  prepare_xlib();
  return DisplayPtr(XOpenDisplay(nullptr));
}

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
  install_trap_handler();
  t_trap = {this, display, Success};
}

XErrorTrap::~XErrorTrap() {
  XSync(display_, False);
  t_trap = {};
}

int XErrorTrap::sync() {
  XSync(display_, False);
  return t_trap.first_error;
}

}  // namespace qbt::platform
