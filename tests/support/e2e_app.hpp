#pragma once
// End-to-end harness: the real program (korvane_e2e: src/main.cpp with the
// test frontend and the driver hook) started as a child under the test's
// display, with its own temporary home folder, driven through JavaScript
// evaluated in the page of window "main", so every call goes through the
// real window.__KORV__ and the real IPC.
//
//   korv::test::E2eApp app;                                   // waits until the page has loaded
//   auto home = app.invoke("get_home_dir");                   // Result<Json>: the value, or the rejection text
//   auto v = app.eval("return 1 + 1");                        // body of an async function
//   app.listen_events("scheduler-fired");  ...  app.wait_events("scheduler-fired", 1);
//   app.close_main_window();  auto code = app.wait_exit(10s);
//
// The child is killed when the E2eApp goes, if it still runs.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {

using namespace std::chrono_literals;

struct E2eOptions {
  // The home folder; a fresh temporary one when empty.
  std::filesystem::path home;
  // Set in the program's environment (on top of this process's).
  std::map<std::string, std::string> env;
  std::vector<std::string> unset_env;
  std::vector<std::string> args;
  // The program's working folder; this process's own when empty.
  std::filesystem::path cwd;
  // The resource folder the program reports; its own (build/resources) when empty.
  std::filesystem::path resource_dir;
  // Wait for the page to load before the constructor returns.
  bool wait_until_loaded = true;
  std::chrono::milliseconds start_timeout = 60s;
  // The program; KORV_BINARY_DIR/korvane_e2e when empty.
  std::filesystem::path program;
  // Leads a process group of its own, as when a desktop or a terminal starts
  // it (a signal to its group then reaches only the program's processes).
  bool own_process_group = false;
};

// E2eOptions::env for a test that quits while a call still runs and proves
// what the road out leaves behind, not its bound: the bound is 1 s rather
// than EXIT_DRAIN_BOUND's 15 (tests/crash/e2e_quit_bound_test.cpp keeps the
// real one).
inline const std::map<std::string, std::string> kShortRoadOut = {{"KORV_E2E_EXIT_DRAIN_MS", "1000"}};

// E2eOptions::env for a test that compares every call the program made to
// the Node program: the scheduler's first pass (a minute after the start on
// the real timing, then every 30 s: "schedule-tick" and the Auto Ops calls)
// put past the end of any test.
inline const std::map<std::string, std::string> kSchedulerHeldOff = {
    {"KORV_E2E_SCHEDULER_MS", "4000000000,4000000000"}};

class E2eApp {
 public:
  explicit E2eApp(E2eOptions options = {});
  ~E2eApp();
  E2eApp(const E2eApp&) = delete;
  E2eApp& operator=(const E2eApp&) = delete;

  // Where the program is built; tests skip when it is not there.
  static std::filesystem::path default_program();

  // Whether the program started and its page loaded (the constructor's wait).
  const Status& started() const { return started_; }
  pid_t pid() const;
  const std::filesystem::path& home() const { return home_; }

  // Runs `body` as an async function in the page; the JSON of what it
  // returns, or the text of what it threw.
  Result<Json> eval(const std::string& body, std::chrono::milliseconds timeout = 30s);
  // A timer of `after` on the program's main loop: the milliseconds from the
  // request's arrival to its firing (late by as long as the window's thread
  // was held).
  Result<double> loop_timer(std::chrono::milliseconds after, std::chrono::milliseconds timeout = 30s);
  // Under KORV_E2E_HOLD_POSTS: how many of the page's POSTed calls the
  // program holds now, and taking them all now, or only the newest (the hold
  // ends when the test has made its point): how many it took.
  Result<std::size_t> held_posts();
  Result<std::size_t> release_posts(bool newest_only = false);
  // window.__KORV__.invoke(command, args): the resolved value, or the
  // rejection text (a string, as the page sees it).
  Result<Json> invoke(const std::string& command, const Json& args = Json::object(),
                      std::chrono::milliseconds timeout = 30s);

  // Starts recording the event's payloads in the page.
  Status listen_events(const std::string& event);
  // The payloads recorded so far, in arrival order.
  Result<std::vector<Json>> events(const std::string& event);
  // Waits until at least `count` payloads arrived.
  Result<std::vector<Json>> wait_events(const std::string& event, std::size_t count,
                                        std::chrono::milliseconds timeout = 30s);

  // WM_DELETE_WINDOW to window "Korv" of the program, as a user's close.
  Status close_main_window();
  // The exit code (128 + signal for a signal), nothing when still running
  // at the deadline. Returns once both output streams have ended too (a
  // grandchild holding them open gets a few seconds more), so stdout_text()
  // and stderr_text() hold everything the program wrote.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s);
  // The program's page loads counted so far (a restart loads again).
  int loads() const;
  // Waits until more than `seen` loads happened (after a restart).
  bool wait_loads(int seen, std::chrono::milliseconds timeout = 60s);

  // Everything the program wrote so far.
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  void accept_loop();
  void read_connection(int fd);
  void drain(process::UniqueFd fd, std::string* into);
  Result<Json> request(Json request, std::chrono::milliseconds timeout);
  Status send_request(Json request);

  std::unique_ptr<TempDir> temp_;
  std::filesystem::path home_;
  std::filesystem::path socket_path_;
  int listen_fd_ = -1;
  std::shared_ptr<process::Child> child_;
  Status started_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int connection_fd_ = -1;  // the newest connection of the program
  int loads_ = 0;
  long long next_id_ = 1;
  std::map<long long, Result<Json>> results_;
  std::string out_, err_;
  int streams_open_ = 0;  // output readers that have not seen end of file
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace korv::test
