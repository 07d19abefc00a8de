// Presses a window's close button the way a window manager does: finds the top-level window
// with an exact title and sends it WM_DELETE_WINDOW client messages.
//
//   x_close "<title>" [--count N]   send N close requests (default 1), back to back
//   x_close "<title>" --exists      exit 0 when such a window exists and is shown, else 1
//   x_close --fullscreen-wm         until ended: answer fullscreen requests the way a window
//                                   manager does (a virtual X server has none)
//
// Exit codes: 0 done, 1 no such window, 2 usage or no display.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <map>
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

// The part of a window manager that fullscreen needs: it announces _NET_WM_STATE_FULLSCREEN as
// supported, and for each _NET_WM_STATE request a window sends to the root it sets the window's
// _NET_WM_STATE property (which the toolkit reads back as its state) and gives it the screen.
[[noreturn]] void fullscreen_wm(Display* display) {
  const Window root = DefaultRootWindow(display);
  const Atom net_wm_state = XInternAtom(display, "_NET_WM_STATE", False);
  const Atom fullscreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
  const Atom supported[] = {net_wm_state, fullscreen};
  XChangeProperty(display, root, XInternAtom(display, "_NET_SUPPORTED", False), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(supported), 2);
  const Window check = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom check_atom = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  for (const Window w : {root, check})
    XChangeProperty(display, w, check_atom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check), 1);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  std::printf("fullscreen-wm ready\n");
  std::fflush(stdout);
  std::map<Window, std::pair<XWindowAttributes, bool>> windows;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != ClientMessage || event.xclient.message_type != net_wm_state) continue;
    const Window window = event.xclient.window;
    const long action = event.xclient.data.l[0];  // 0 remove, 1 add, 2 toggle
    if (static_cast<Atom>(event.xclient.data.l[1]) != fullscreen &&
        static_cast<Atom>(event.xclient.data.l[2]) != fullscreen)
      continue;
    auto& [before, on] = windows[window];
    const bool want = action == 2 ? !on : action == 1;
    if (want && !on) XGetWindowAttributes(display, window, &before);
    on = want;
    if (on) {
      XChangeProperty(display, window, net_wm_state, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&fullscreen), 1);
      XMoveResizeWindow(display, window, 0, 0,
                        static_cast<unsigned>(DisplayWidth(display, DefaultScreen(display))),
                        static_cast<unsigned>(DisplayHeight(display, DefaultScreen(display))));
    } else {
      XChangeProperty(display, window, net_wm_state, XA_ATOM, 32, PropModeReplace, nullptr, 0);
      XMoveResizeWindow(display, window, before.x, before.y, static_cast<unsigned>(before.width),
                        static_cast<unsigned>(before.height));
    }
    XSync(display, False);
  }
}

int usage() {
  std::fprintf(stderr, "usage: x_close \"<window title>\" [--count N] [--exists]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (std::string_view(argv[1]) == "--fullscreen-wm") {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
      std::fprintf(stderr, "x_close: cannot open display\n");
      return 2;
    }
    fullscreen_wm(display);
  }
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
