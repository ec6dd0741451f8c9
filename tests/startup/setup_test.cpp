/*
 * Drives run_setup with a recording host and recording worker hooks. The runs happen in a child
 * process, whose report comes back as one string that the test compares whole, so an extra, absent
 * or reordered step shows up as a difference. Where messages matter, the child first sends its
 * standard error to a file and reads it back from there.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/resource_dir.hpp"
#include "startup/setup.hpp"
#include "support/app_test_home.hpp"
#include "support/child_run.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace korv {
namespace {

using namespace std::chrono_literals;

// Appends the calls it receives to one list, so that their order can be checked along with their
// arguments.
class RecordingHost : public startup::SetupHost {
 public:
  AppHandle& handle() override { return app; }
  void add_resource(std::shared_ptr<void> r) override {
    // Keeps a reference, so the resource lives at least as long as the host and its clean-up
    // cannot run in the middle of setup.
    resources.push_back(std::move(r));
    calls.push_back("resource");
  }
  Status set_icon(std::string_view window, std::span<const std::uint8_t> png) override {
    icon.assign(png.begin(), png.end());
    calls.push_back("icon " + std::string(window));
    return icon_outcome;
  }
  Status focus(std::string_view window) override {
    calls.push_back("focus " + std::string(window));
    // Focusing is refused on purpose. The first test still expects setup to succeed with nothing
    // on standard error, so this failure must be neither fatal nor reported.
    return fail("focus refused");
  }
  test::FakeApp app{std::filesystem::path("/opt/korvane/resources")};
  std::vector<std::shared_ptr<void>> resources;
  std::vector<std::uint8_t> icon;
  std::vector<std::string> calls;
  // Success unless a test sets it otherwise.
  Status icon_outcome;
};

// Hooks that start nothing and only note their names. The mutex is needed because the bridge hook
// runs on a thread of its own while the test reads the list.
struct Workers {
  std::vector<std::string> started;
  std::mutex mutex;
  void note(std::string s) {
    std::lock_guard l(mutex);
    started.push_back(std::move(s));
  }
  std::string list() {
    std::lock_guard l(mutex);
    std::string out;
    for (auto& s : started) out += (out.empty() ? "" : ",") + s;
    return out;
  }
  // The hooks hold a pointer to this object, so it must outlive any thread that may still call
  // them; the bridge outcome is copied into its hook.
  startup_hooks::Hooks hooks(Status bridge_outcome = {}) {
    startup_hooks::Hooks h;
    // The note depends on the handle: one without a main window gives another text, so the
    // comparison also proves that the scheduler got the host's app.
    h.scheduler_start = [this](AppHandle& a) { note(a.window("main") ? "scheduler" : "scheduler without app"); };
    h.bridge_start = [this, bridge_outcome] {
      note("bridge");
      return bridge_outcome;
    };
    h.tunnel_watchdog_start = [this] { note("tunnel"); };
    return h;
  }
};

// Standard error of the child, gathered in a file.
struct StderrToFile {
  // dup2 replaces descriptor 2 for the whole process and nothing restores it, so this belongs only
  // inside a child.
  explicit StderrToFile(std::filesystem::path p) : path(std::move(p)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  std::string text() const { return test::read_file(path); }
  std::filesystem::path path;
};

std::string lifecycle() { return test::read_file(test::test_data_dir() / "logs" / "app-lifecycle.jsonl"); }

// Linux lists one entry per thread of the process in this folder.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class Setup : public test::FreshHome {};

// Everything runs in a child: the clean-up resource sets APP_EXITING for good.
TEST_F(Setup, AllowedModeStartsEveryLocalWorker) {
  EXPECT_EQ(test::in_child([&] {
              StderrToFile err(home() / "stderr.txt");
              RecordingHost host;
              Workers workers;
              constexpr auto kDelay = 100ms;
              const auto setup_thread = std::this_thread::get_id();
              // Written by the setup thread and read by the bridge thread, hence atomic.
              std::atomic<bool> returned{false};
              auto hooks = workers.hooks();
              const auto called = std::chrono::steady_clock::now();
              // The bridge says where and when it was started, and notes
              // itself only once setup has returned.
              hooks.bridge_start = [&]() -> Status {
                // Stays plain "bridge" only if the hook runs off the setup thread and no sooner
                // than 100 ms after the call; otherwise the added words break the expected report.
                std::string how = "bridge";
                if (std::this_thread::get_id() == setup_thread) how += " on the setup thread";
                if (std::chrono::steady_clock::now() - called < kDelay) how += " before its delay";
                test::wait_until([&] { return returned.load(); });
                workers.note(how);
                return {};
              };
              auto status = startup::run_setup(host, hooks, kDelay);
              std::string report;
              if (!status) report += "setup failed: " + status.error() + "; ";
              // Read before `returned` is set, while the bridge hook is still held back. So the
              // list is "scheduler,tunnel" here and gains ",bridge" only after the release.
              std::string now = workers.list();
              returned = true;
              test::wait_until([&] { return workers.list().find("bridge") != std::string::npos; });
              report += now + " then " + workers.list() + "; ";
              for (auto& c : host.calls) report += c + ";";
              if (host.icon.size() < 24 || std::string(host.icon.begin(), host.icon.begin() + 8) != "\x89PNG\r\n\x1a\n")
                report += " icon is no PNG;";
              // IHDR: 512 by 512, 8-bit RGBA.
              else if (host.icon[16] != 0 || host.icon[18] != 2 || host.icon[22] != 2 || host.icon[24] != 8 ||
                       host.icon[25] != 6)
                report += " icon is not 512x512 RGBA;";
              // This is the path given to the host's FakeApp, so setup must have taken it from the
              // app handle.
              if (resources::resource_dir() != std::filesystem::path("/opt/korvane/resources")) report += " RESOURCE_DIR unset;";
              if (lifecycle().find("\"event\":\"app-setup-complete\"") == std::string::npos) report += " not logged;";
              if (!err.text().empty()) report += " stderr: " + err.text();
              return report;
            }),
            "scheduler,tunnel then scheduler,tunnel,bridge; resource;icon main;focus main;");
}

TEST_F(Setup, RefusedModeStartsNothingAndSaysSoOnce) {
  test::write_file(data_dir() / "runtime-mode.json", R"({"version":1,"mode":"client-only"})");
  EXPECT_EQ(test::in_child([&] {
              StderrToFile err(home() / "stderr.txt");
              RecordingHost host;
              Workers workers;
              // A delayed bridge start would be a thread still waiting out
              // its delay when setup returns.
              const auto threads = thread_count();
              // With a delay of 60 seconds, a bridge thread started by mistake would still exist
              // when the threads are counted again.
              auto status = startup::run_setup(host, workers.hooks(), 60s);
              const std::string started = thread_count() == threads ? "" : "a thread was started ";
              return std::string(status ? "" : "failed ") + started + workers.list() + "|" + err.text();
            }),
            "|[Runtime] Local scheduler, bridge and tunnel watchdog disabled by runtime mode\n");
}

// The bridge fails after setup has returned, so its error cannot become the status of setup; it
// can only be written to standard error.
TEST_F(Setup, FailedBridgeStartIsOnlyReported) {
  EXPECT_EQ(test::in_child([&] {
              StderrToFile err(home() / "stderr.txt");
              RecordingHost host;
              Workers workers;
              auto status = startup::run_setup(host, workers.hooks(fail("port 7842 in use")), 1s);
              // Read within the one second of delay, so it is expected to be empty: the "[]" at
              // the start of the report. The message follows once the bridge has been tried.
              std::string early = err.text();
              test::wait_until([&] { return !err.text().empty(); });
              return std::string(status ? "" : "failed ") + "[" + early + "]" + err.text();
            }),
            "[][Bridge] Auto-start failed: port 7842 in use\n");
}

// The two runs share one report. The first adds the icon's error, which setup passes on unchanged;
// the second adds ";resource", the only call made when there is no main window, so neither icon
// nor focus is tried and setup still succeeds.
TEST_F(Setup, IconFailureFailsSetupAndMissingMainSkipsIt) {
  EXPECT_EQ(test::in_child([&] {
              RecordingHost host;
              host.icon_outcome = fail("Unrecognized image file format");
              Workers workers;
              auto status = startup::run_setup(host, workers.hooks(), 10ms);
              std::string report = status ? "succeeded" : status.error();
              RecordingHost no_main;
              // Removed before setup runs, since setup looks for the window during the call.
              no_main.app.remove_window("main");
              auto second = startup::run_setup(no_main, {}, 10ms);
              for (auto& c : no_main.calls) report += ";" + c;
              return report + (second ? "" : " second failed");
            }),
            "Unrecognized image file format;resource");
}

}  // namespace
}  // namespace korv
