// Presses a window's close button the way a window manager does: finds the top-level window
// with an exact title and sends it WM_DELETE_WINDOW client messages.
//
//   x_close "<title>" [--count N]   send N close requests (default 1), back to back
//   x_close "<title>" --exists      exit 0 when such a window exists and is shown, else 1
//
// Exit codes: 0 done, 1 no such window, 2 usage or no display.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::optional<std::string> text_property(Display* display, Window window, Atom property,
                                         Atom type) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actual_type,
                         &actual_format, &count, &remaining, &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::string> text;
  if (data && actual_type == type && actual_format == 8) {
    text.emplace(reinterpret_cast<const char*>(data), count);
  }
  if (data) XFree(data);
  return text;
}

// _NET_WM_NAME (UTF-8) as modern toolkits set it, else the classic WM_NAME.
std::optional<std::string> window_title(Display* display, Window window) {
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  if (auto title = text_property(display, window, net_wm_name, utf8)) return title;
  return text_property(display, window, XA_WM_NAME, XA_STRING);
}

// Depth-first from the root: without a window manager the top-level windows are the root's
// children; with one they sit one level down inside the manager's frames.
std::optional<Window> find_window(Display* display, Window parent, std::string_view title,
                                  int depth) {
  Window root_return = 0;
  Window parent_return = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) {
    return std::nullopt;
  }
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    if (window_title(display, children[i]) == title) found = children[i];
  }
  for (unsigned int i = 0; i < count && !found && depth > 0; ++i) {
    found = find_window(display, children[i], title, depth - 1);
  }
  if (children) XFree(children);
  return found;
}

bool is_shown(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

void send_delete(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
}

int usage() {
  std::fprintf(stderr, "usage: x_close \"<window title>\" [--count N] [--exists]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string title = argv[1];
  int count = 1;
  bool exists_only = false;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--exists") {
      exists_only = true;
    } else if (arg == "--count" && i + 1 < argc) {
      char* end = nullptr;
      count = static_cast<int>(std::strtol(argv[++i], &end, 10));
      if (*end != '\0' || count < 1) return usage();
    } else {
      return usage();
    }
  }

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "x_close: cannot open display\n");
    return 2;
  }
  std::optional<Window> window = find_window(display, DefaultRootWindow(display), title, 2);
  int status = 0;
  if (!window || (exists_only && !is_shown(display, *window))) {
    if (!exists_only) std::fprintf(stderr, "x_close: no window titled \"%s\"\n", title.c_str());
    status = 1;
  } else if (!exists_only) {
    for (int i = 0; i < count; ++i) send_delete(display, *window);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return status;
}
