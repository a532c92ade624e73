// x_close_window [--find] TITLE
//
// Looks at the children of the root window of $DISPLAY for mapped windows
// whose WM_NAME is TITLE. With --find, prints their ids (one hex id a line);
// otherwise sends each a WM_PROTOCOLS client message with WM_DELETE_WINDOW,
// as a window manager does when the user closes a window. Exit status 0 when
// at least one window matched, 1 when none did, 2 on usage or display errors.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<Window> mapped_windows_named(Display* display, const std::string& title) {
  std::vector<Window> found;
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
    return found;
  }
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) ||
        attributes.map_state != IsViewable) {
      continue;
    }
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name != nullptr) {
      if (title == name) found.push_back(children[i]);
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

void send_delete(Display* display, Window window) {
  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
}

}  // namespace

int main(int argc, char** argv) {
  bool find_only = argc == 3 && std::strcmp(argv[1], "--find") == 0;
  if (!(argc == 2 || find_only)) {
    std::fprintf(stderr, "usage: x_close_window [--find] TITLE\n");
    return 2;
  }
  const std::string title = argv[argc - 1];
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x_close_window: cannot open display\n");
    return 2;
  }
  std::vector<Window> windows = mapped_windows_named(display, title);
  for (Window window : windows) {
    if (find_only) {
      std::printf("0x%lx\n", static_cast<unsigned long>(window));
    } else {
      send_delete(display, window);
    }
  }
  XFlush(display);
  XCloseDisplay(display);
  return windows.empty() ? 1 : 0;
}
