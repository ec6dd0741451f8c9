/*
 * Acts on another process's windows as an X client: asks them to close, clicks in them, checks
 * that they exist and reads their icon sizes. Each public call opens its own display connection,
 * which closes on return, and looks the windows up afresh, so no window id outlives a call. The
 * lookup walks the window tree down from the root and takes a window only when both its pid and
 * its exact title match.
 */
#include "support/e2e_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef Status  // Xlib's, not ours

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korv::test {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// A window can go away between listing it and asking for its properties (a
// program restarting or closing); Xlib's default handler would end the test
// program for that. The failed request simply finds nothing.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

std::unique_ptr<Display, DisplayCloser> open_display() {
  // The static's initializer runs once, so the handler is in place before the first connection
  // opens; it holds for the whole process.
  static const bool installed = (XSetErrorHandler(&ignore_x_error), true);
  (void)installed;
  return std::unique_ptr<Display, DisplayCloser>(XOpenDisplay(nullptr));
}

std::optional<unsigned long> window_pid(Display* d, Window w) {
  // True means look up only: if no client has made this atom yet, no window can carry a pid.
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  if (pid_atom == None) return std::nullopt;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<unsigned long> pid;
  // Xlib hands over format 32 items as longs, even where a long has 64 bits.
  if (data && type == XA_CARDINAL && format == 32 && count == 1) pid = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return pid;
}

std::optional<std::string> window_title(Display* d, Window w) {
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so up to 4096 bytes of title are read.
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data && type == utf8) {
    std::string title(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  // A property of another type can still have returned a buffer, which is freed before the older
  // WM_NAME is tried.
  if (data) XFree(data);
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    std::string title(name);
    XFree(name);
    return title;
  }
  return std::nullopt;
}

// Top-level windows (children of the root and one level below, which is
// where a reparenting window manager puts them).
std::vector<Window> find_windows(Display* d, pid_t pid, std::string_view title) {
  std::vector<Window> found;
  std::vector<Window> queue{DefaultRootWindow(d)};
  // Depth 0 tests the root's children, depth 1 their children, and depth 2 one level more.
  for (int depth = 0; depth < 3 && !queue.empty(); ++depth) {
    std::vector<Window> next;
    for (Window parent : queue) {
      Window root, up, *children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(d, parent, &root, &up, &children, &n)) continue;
      for (unsigned int i = 0; i < n; ++i) {
        const auto p = window_pid(d, children[i]);
        const auto t = p ? window_title(d, children[i]) : std::nullopt;
        if (p && *p == static_cast<unsigned long>(pid) && t && *t == title) found.push_back(children[i]);
        // Queued whether it matched or not: a window manager's frame has another pid but can hold
        // the program's window.
        next.push_back(children[i]);
      }
      if (children) XFree(children);
    }
    queue.swap(next);
  }
  return found;
}

}  // namespace

Status close_x11_window(pid_t pid, std::string_view title) {
  auto d = open_display();
  if (!d) return fail("cannot open the X display");
  const auto windows = find_windows(d.get(), pid, title);
  if (windows.empty()) return fail("no window \"{}\" of process {}", title, pid);
  const Atom protocols = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(d.get(), "WM_DELETE_WINDOW", False);
  for (Window w : windows) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    // The first long names the protocol, the second is the time. This only asks: the program
    // decides whether the window closes.
    e.xclient.data.l[0] = static_cast<long>(delete_window);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d.get(), w, False, NoEventMask, &e);
  }
  // Waits until the server has handled the events, not until the program has closed its windows.
  XSync(d.get(), False);
  return {};
}

Status click_x11_window(pid_t pid, std::string_view title, int x, int y) {
  auto d = open_display();
  if (!d) return fail("cannot open the X display");
  const auto windows = find_windows(d.get(), pid, title);
  if (windows.empty()) return fail("no window \"{}\" of process {}", title, pid);
  const Window w = windows.front();
  Window child;
  int root_x = 0, root_y = 0;
  // XTest takes positions on the screen, not in the window: with the window's corner at (200,
  // 100), a click at (10, 20) goes to (210, 120).
  XTranslateCoordinates(d.get(), w, DefaultRootWindow(d.get()), x, y, &root_x, &root_y, &child);
  // Real input through the X server: the window comes to the top, the
  // pointer moves there, the left button goes down and up.
  XRaiseWindow(d.get(), w);
  XSync(d.get(), False);
  // Screen -1 is the one the pointer is on. The last argument is a delay, and CurrentTime is 0, so
  // nothing is held back.
  XTestFakeMotionEvent(d.get(), -1, root_x, root_y, CurrentTime);
  XTestFakeButtonEvent(d.get(), Button1, True, CurrentTime);
  XTestFakeButtonEvent(d.get(), Button1, False, CurrentTime);
  XSync(d.get(), False);
  return {};
}

// A display that cannot be opened also gives false.
bool has_x11_window(pid_t pid, std::string_view title) {
  auto d = open_display();
  return d && !find_windows(d.get(), pid, title).empty();
}

Result<std::vector<std::pair<int, int>>> x11_window_icon_sizes(pid_t pid, std::string_view title) {
  auto d = open_display();
  if (!d) return fail("cannot open the X display");
  const auto windows = find_windows(d.get(), pid, title);
  if (windows.empty()) return fail("no window \"{}\" of process {}", title, pid);
  const Atom icon = XInternAtom(d.get(), "_NET_WM_ICON", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<std::pair<int, int>> sizes;
  if (XGetWindowProperty(d.get(), windows.front(), icon, 0, 1L << 24, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) != Success)
    return fail("cannot read _NET_WM_ICON");
  // Format 32 comes as longs: width, height, then width * height pixels.
  const auto* values = reinterpret_cast<const unsigned long*>(data);
  // Each step jumps over one image: after 16x16, at goes from 0 to 258, and after a following
  // 32x32 to 1284, which equals count and ends the loop. A missing property leaves no data, so the
  // list stays empty.
  for (unsigned long at = 0; data && format == 32 && at + 2 <= count;) {
    const unsigned long w = values[at], h = values[at + 1];
    sizes.emplace_back(static_cast<int>(w), static_cast<int>(h));
    at += 2 + w * h;
  }
  if (data) XFree(data);
  return sizes;
}

}  // namespace korv::test
