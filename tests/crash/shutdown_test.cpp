/*
 * Records the order in which the app's stop hooks run and checks it, with the life-cycle log, for
 * each way out: the exit event, the main window's close and the cleanup resource. Hooks push names
 * into the vector behind `order`; `join` and `events` turn the names and the log into one string
 * to compare. Stopping changes state of the whole process (the hooks, APP_EXITING, the exit gate),
 * so every test that stops anything does so inside `test::in_child` and hands back a string for
 * the parent to check.
 */
#include <gtest/gtest.h>

#include "crash/exit_cleanup.hpp"
#include "startup/run_events.hpp"
#include "support/app_test_home.hpp"
#include "support/child_run.hpp"
#include "core/exit_gate.hpp"
#include "core/json.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace korv {
namespace {

using exit_cleanup::StopSequence;
using exit_cleanup::StopStep;

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Event names of the life-cycle log, in order.
std::string events() {
  std::vector<std::string> names;
  std::istringstream in(test::read_file(test::test_data_dir() / "logs" / "app-lifecycle.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    // An entry is its event name followed directly by its details, as in app-exit{}. A line that
    // does not parse stays in the result as "bad line", so it fails the comparison instead of
    // vanishing.
    auto v = json::parse(line);
    names.push_back(v ? (*v)["event"].get<std::string>() + (*v)["details"].dump() : "bad line");
  }
  return join(names);
}

// Null until add_recording_hooks() has run; a test must call that before it reads the order.
std::vector<std::string>* order = nullptr;

// Hooks run after APP_EXITING is set; a hook that sees it unset says so.
std::string exiting() { return APP_EXITING.load() ? "" : "NOT-EXITING:"; }

void add_recording_hooks() {
  // Static, since the hooks write to it long after this function has returned.
  static std::vector<std::string> seen;
  order = &seen;
  // Agent and bridge are registered first but expected last, so an expected order cannot come from
  // the order of registration.
  exit_cleanup::add_stop_hook(StopStep::Agent, [] { order->push_back("agent"); });
  exit_cleanup::add_stop_hook(StopStep::Bridge, [] { order->push_back("bridge"); });
  exit_cleanup::add_stop_hook(StopStep::NodeChildren, [] { order->push_back(exiting() + "node"); });
  // Throws between two hooks of the same step: "node-2" in the expected strings shows that one
  // failing hook does not keep the later ones from running.
  exit_cleanup::add_stop_hook(StopStep::NodeChildren, [] { throw std::runtime_error("kill failed"); });
  exit_cleanup::add_stop_hook(StopStep::NodeChildren, [] { order->push_back("node-2"); });
  exit_cleanup::add_stop_hook(StopStep::Tunnel, [] { order->push_back(exiting() + "tunnel"); });
}

class Shutdown : public test::FreshHome {};

TEST_F(Shutdown, EachSequenceStopsInItsOrder) {
  struct Case {
    StopSequence sequence;
    std::string order;
  };
  // The sequences differ only at the end: the exit event stops the agent before the bridge, the
  // other two the bridge before the agent.
  const Case cases[] = {
      {StopSequence::ExitEvent, "tunnel,node,node-2,agent,bridge"},
      {StopSequence::CloseMain, "tunnel,node,node-2,bridge,agent"},
      {StopSequence::ExitCleanup, "tunnel,node,node-2,bridge,agent"},
  };
  for (const auto& c : cases) {
    // A child for each case: in one process the hooks would be registered again and the names of
    // the case before would still be in the vector.
    EXPECT_EQ(test::in_child([&] {
                add_recording_hooks();
                exit_cleanup::run_stop_sequence(c.sequence);
                return join(*order);
              }),
              c.order);
  }
}

TEST_F(Shutdown, NothingRegistersAfterTheSweepBegins) {
  EXPECT_EQ(test::in_child([] {
              // Has to succeed, or the refusal after the sweep would prove nothing.
              bool before = exit_gate::register_if_running([] {});
              exit_cleanup::stop_app_children_for_exit();
              bool after = exit_gate::register_if_running([] {});
              return std::string(before ? "" : "refused before ") + (after ? "registered after sweep" : "");
            }),
            "");
}

TEST_F(Shutdown, CleanupResourceRunsOnceWhenTheLastReferenceGoes) {
  EXPECT_EQ(test::in_child([] {
              add_recording_hooks();
              auto resource = exit_cleanup::make_app_exit_cleanup();
              // A shared_ptr<void> still destroys the object as its real type, so the cleanup must
              // run from this copy once it is the last.
              std::shared_ptr<void> table_copy = resource;
              resource.reset();
              if (!order->empty()) return std::string("ran while referenced");
              table_copy.reset();
              return join(*order) + " | " + events();
            }),
            "tunnel,node,node-2,bridge,agent | updater-resource-cleanup{}");
  EXPECT_EQ(exit_cleanup::ExitCleanup::name(), std::string("korvane::exit_cleanup::ExitCleanup"));
}

TEST_F(Shutdown, RunEventsAreLoggedWithTheirDetails) {
  startup::on_ready();
  startup::on_exit_requested(std::nullopt);
  // Zero is a code like any other: only a missing code counts as the user's own action.
  startup::on_exit_requested(0);
  startup::on_exit_requested(3);
  EXPECT_EQ(events(),
            "app-ready{},app-exit-requested{\"code\":null,\"source\":\"user-interaction\"},"
            "app-exit-requested{\"code\":0,\"source\":\"programmatic\"},"
            "app-exit-requested{\"code\":3,\"source\":\"programmatic\"}");
  // A request to exit is not yet the exit, so the flag must stay unset; that also lets this test
  // run without a child.
  EXPECT_FALSE(APP_EXITING.load());
}

TEST_F(Shutdown, ExitEventLogsThenStops) {
  EXPECT_EQ(test::in_child([] {
              add_recording_hooks();
              startup::on_exit();
              return join(*order) + " | " + events();
            }),
            "tunnel,node,node-2,agent,bridge | app-exit{}");
}

TEST_F(Shutdown, OnlyClosingMainStopsAndExits) {
  EXPECT_EQ(test::in_child([] {
              add_recording_hooks();
              test::FakeApp app;
              startup::on_window_close_requested(app, "browser-pane");
              // The label is compared exactly: "Main" is not the main window.
              startup::on_window_close_requested(app, "Main");
              if (!order->empty() || !events().empty() || !app.exit_codes().empty() || APP_EXITING)
                return std::string("another window's close did something");
              startup::on_window_close_requested(app, "main");
              std::string codes;
              // Codes are joined without a separator, so a second exit with 0 would show as "00".
              for (int c : app.exit_codes()) codes += std::to_string(c);
              return join(*order) + " | " + events() + " | exit " + codes;
            }),
            "tunnel,node,node-2,bridge,agent | window-close-requested{\"window\":\"main\"} | exit 0");
}

}  // namespace
}  // namespace korv
