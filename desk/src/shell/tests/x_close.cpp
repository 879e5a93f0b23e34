// Xlib is kept to this file: its macros (None, Status, Bool) would clash
// with the code the tests include.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "shell/tests/xvfb.h"

namespace quarnel::shell::testing {

bool request_window_close(const std::string& display, unsigned long window) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, window, False, NoEventMask, &ev) != 0;
  XSync(d, False);
  XCloseDisplay(d);
  return sent;
}

}  // namespace quarnel::shell::testing
