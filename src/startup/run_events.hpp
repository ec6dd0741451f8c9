#pragma once
// The run-event and window-event callbacks: life-cycle events and the stop
// sequences. Nothing here prevents an exit or the closing of a window.
#include <optional>
#include <string_view>

#include "core/app_handle.hpp"

namespace korv::startup {

void on_ready();
// `code` is absent when the user closed the last window.
void on_exit_requested(std::optional<int> code);
void on_exit();
// Acts only on the close request of window "main": logs, stops every child
// (bridge before agent) and asks the application to exit with code 0.
void on_window_close_requested(AppHandle& app, std::string_view window_label);

}  // namespace korv::startup
