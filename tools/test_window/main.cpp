// A focused X window that records what it is typed, for the tests: each
// KeyPress's text (as Xutf8LookupString gives it through an input method) is
// appended to --text FILE, and one line per key event to --events FILE
// ("press <keycode> <keysym> <send_event>" / "release ..."). The events file
// starts with "ready" once the window has the input focus.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int open_output(const char* path) {
  if (!path) return -1;
  return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// One write per record, so a test reading the file never sees half of one.
void put(int fd, const std::string& text) {
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string keysym_name(KeySym sym) {
  const char* name = sym == NoSymbol ? nullptr : XKeysymToString(sym);
  return name ? name : "NoSymbol";
}

}  // namespace

int main(int argc, char** argv) {
  const char* text_path = nullptr;
  const char* events_path = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--text") == 0) text_path = argv[i + 1];
    else if (std::strcmp(argv[i], "--events") == 0) events_path = argv[i + 1];
  }
  const int text_fd = open_output(text_path);
  const int events_fd = events_path ? open_output(events_path) : STDOUT_FILENO;

  // A UTF-8 locale, so the input method hands out every character typed.
  if (!std::setlocale(LC_ALL, "C.UTF-8")) std::setlocale(LC_ALL, "");
  XSetLocaleModifiers("@im=none");

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "test_window: cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 640, 200, 0,
                                            BlackPixel(display, screen), WhitePixel(display, screen));
  XStoreName(display, window, "quibbit test window");
  XSelectInput(display, window,
               KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask);

  XIM im = XOpenIM(display, nullptr, nullptr, nullptr);
  XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                          window, XNFocusWindow, window, nullptr)
              : nullptr;
  if (!ic) std::fprintf(stderr, "test_window: no input context, falling back to XLookupString\n");

  XMapRaised(display, window);
  bool ready = false;
  std::vector<char> buf(256);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (XFilterEvent(&event, None)) continue;
    switch (event.type) {
      case MapNotify:
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        break;
      case FocusIn:
        if (ic) XSetICFocus(ic);
        if (!ready) put(events_fd, "ready\n");
        ready = true;
        break;
      case MappingNotify:
        // Typing rebinds spare keycodes; without a refresh they read wrong.
        XRefreshKeyboardMapping(&event.xmapping);
        break;
      case KeyPress: {
        KeySym sym = NoSymbol;
        int len = 0;
        if (ic) {
          Status status = 0;
          len = Xutf8LookupString(ic, &event.xkey, buf.data(), static_cast<int>(buf.size()), &sym, &status);
          if (status == XBufferOverflow) {
            buf.resize(static_cast<std::size_t>(len) + 1);
            len = Xutf8LookupString(ic, &event.xkey, buf.data(), static_cast<int>(buf.size()), &sym, &status);
          }
          if (status != XLookupChars && status != XLookupBoth) len = 0;
        } else {
          len = XLookupString(&event.xkey, buf.data(), static_cast<int>(buf.size()), &sym, nullptr);
        }
        if (len > 0) put(text_fd, std::string(buf.data(), static_cast<std::size_t>(len)));
        put(events_fd, "press " + std::to_string(event.xkey.keycode) + " " + keysym_name(sym) + " " +
                           std::to_string(event.xkey.send_event) + "\n");
        break;
      }
      case KeyRelease:
        put(events_fd, "release " + std::to_string(event.xkey.keycode) + " " +
                           keysym_name(XLookupKeysym(&event.xkey, 0)) + " " +
                           std::to_string(event.xkey.send_event) + "\n");
        break;
      default:
        break;
    }
  }
}
