#pragma once
// Closing a window the way a user does: WM_DELETE_WINDOW sent as an X11
// ClientMessage to the top-level window of a process, found by its title and
// _NET_WM_PID. GDK turns it into a delete event; no window manager needed.
#include <sys/types.h>

#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace korv::test {

// Fails when no display is open or no such window is mapped.
Status close_x11_window(pid_t pid, std::string_view title);
// A left click at (x, y) of the window, sent to the window itself.
Status click_x11_window(pid_t pid, std::string_view title, int x, int y);
// Whether the process has a top-level window with this title.
bool has_x11_window(pid_t pid, std::string_view title);
// The width and height of each image in the window's _NET_WM_ICON, in their
// order there (none when the property is missing).
Result<std::vector<std::pair<int, int>>> x11_window_icon_sizes(pid_t pid, std::string_view title);

}  // namespace korv::test
