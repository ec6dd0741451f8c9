#include "startup/run_events.hpp"

#include "crash/exit_cleanup.hpp"
#include "logs/lifecycle_log.hpp"

namespace korv::startup {

void on_ready() { logs::append_app_lifecycle_event("app-ready", Json::object()); }

void on_exit_requested(std::optional<int> code) {
  Json details = Json::object();
  details["code"] = code ? Json(*code) : Json(nullptr);
  details["source"] = code ? "programmatic" : "user-interaction";
  logs::append_app_lifecycle_event("app-exit-requested", std::move(details));
}

void on_exit() {
  logs::append_app_lifecycle_event("app-exit", Json::object());
  exit_cleanup::run_stop_sequence(exit_cleanup::StopSequence::ExitEvent);
}

void on_window_close_requested(AppHandle& app, std::string_view window_label) {
  if (window_label != "main") return;
  logs::append_app_lifecycle_event("window-close-requested", Json{{"window", std::string(window_label)}});
  exit_cleanup::run_stop_sequence(exit_cleanup::StopSequence::CloseMain);
  app.exit(0);
}

}  // namespace korv::startup
