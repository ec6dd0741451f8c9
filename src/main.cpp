// The program's entry point: the frontend self-check, or the start-up of the
// application and its event loop.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string_view>

#include "dispatch/all_commands.hpp"
#include "startup/browser_arguments.hpp"
#include "startup/context_thread.hpp"
#include "crash/crash_hook.hpp"
#include "dispatch/dispatcher.hpp"
#include "startup/frontend_self_check.hpp"
#include "startup/legacy_data_folder.hpp"
#include "logs/lifecycle_log.hpp"
#include "logs/log_writer.hpp"
#include "startup/run_events.hpp"
#include "startup/setup.hpp"
#include "startup/stale_temporaries.hpp"
#include "startup/startup_hooks.hpp"
#include "core/utf8_text.hpp"
#include "backup/backup.hpp"
#include "core/exit_gate.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "data/config_commands.hpp"
#include "data/unrun_changes.hpp"
#include "data/write_lock.hpp"
#include "webview/file_dialogs.hpp"
#include "webview/application.hpp"
#include "webview/gtk_thread.hpp"

namespace {

using namespace korv;

Json executable_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return nullptr;
  std::string path(buf, static_cast<std::size_t>(n));
  if (!utf8::is_valid_utf8(path)) return nullptr;
  return path;
}

class ApplicationSetupHost final : public startup::SetupHost {
 public:
  explicit ApplicationSetupHost(webview::Application& a) : app_(a) {}
  AppHandle& handle() override { return app_; }
  void add_resource(std::shared_ptr<void> resource) override { app_.add_resource(std::move(resource)); }
  Status set_icon(std::string_view window, std::span<const std::uint8_t> png) override {
    return app_.set_icon(window, png);
  }
  Status focus(std::string_view window) override { return app_.focus(window); }

 private:
  webview::Application& app_;
};

void on_run_event(webview::Application&, const webview::RunEvent& event) {
  switch (event.kind) {
    case webview::RunEvent::Kind::Ready: startup::on_ready(); break;
    case webview::RunEvent::Kind::ExitRequested: startup::on_exit_requested(event.code); break;
    case webview::RunEvent::Kind::Exit: startup::on_exit(); break;
  }
}

int start_application() {
  // Log records of the program and its libraries go to standard error;
  // G_MESSAGES_DEBUG selects the debug domains.
  logs::install_log_writer();

  // Before anything writes into the data folder. A restore killed between
  // its renames leaves no `.korv`, so it is finished first: the legacy move
  // only happens when `.korv` does not exist yet.
  backup::finish_interrupted_restores();
  startup::move_legacy_data_folder(files::home_dir());
  startup::remove_stale_temporaries();
  logs::append_app_lifecycle_event("app-process-start", Json{{"executable", executable_path()}});
  data::make_save_folders();
  // Before any call: so reading the settings never writes them.
  data::move_config_secrets_to_store();
  startup::extend_browser_arguments();
  crash::install_crash_hook();

  // Assembling: the command table (each subsystem also sets its start-up
  // hooks here), then states, handlers and the setup callback.
  CommandTable table = build_command_table();
  auto hooks = startup_hooks::current();
  // What the last road out accepted and never ran, before any call: the
  // table's subsystems have said how each kind is applied.
  data::apply_unrun_changes();

  std::optional<webview::AppConfig> config;
  if (auto made = startup::run_on_context_thread([&] { config = webview::built_in_config(); }); !made) {
    std::fprintf(stderr, "generated application context failed during creation: %s\n", made.error().c_str());
    return 101;
  }

  webview::Application application(std::move(*config));
  dialogs::install(webview::make_file_dialogs());
  for (auto& register_state : hooks.states)
    if (register_state) register_state(application.states());

  dispatch::Dispatcher dispatcher(table, application,
                             {.to_window_thread = &webview::later_on_gtk_thread,
                              .on_window_thread = &webview::on_the_gtk_thread});
  application.on_invoke([&](IpcCall&& call) { return dispatcher.invoke(std::move(call)); });
  application.answers_large([&](std::string_view command) {
    const Command* found = table.find(command);
    return found && found->answers_large;
  });
  application.on_exit_drain({.begin =
                                 [&] {
                                   exit_gate::begin_road_out();
                                   dispatcher.stop_accepting();
                                 },
                             .settled = [&] { return dispatcher.settled(); },
                             .abandon = [&] { return dispatcher.abandon(); }});
  application.on_window_event([&](Window& window, webview::WindowEvent event) {
    if (event == webview::WindowEvent::CloseRequested) startup::on_window_close_requested(application, window.label());
  });
  application.on_setup([&hooks](webview::Application& a) -> Status {
    ApplicationSetupHost host(a);
    return startup::run_setup(host, hooks);
  });
  // Once the road out is done, run() ends the process itself. It returns only
  // when the start failed; pool threads may be running all the same, so
  // nothing is torn down under them.
  int code = application.run(&on_run_event);
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  korv::process::ignore_sigpipe();
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == korv::startup::VERIFY_FRONTEND_ASSETS) {
      // Nothing else happens in this mode: no log, no data folder, no window.
      return korv::startup::run_frontend_self_check([] { return korv::webview::built_in_config().assets; });
    }
  return start_application();
}
