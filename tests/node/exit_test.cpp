/*
 * Checks that the application's exit sequence kills each running Node child, releases the callers
 * waiting on them and refuses later calls. The scenario runs in a death-test child, where each
 * failed check exits with a code of its own and 0 means that all of them passed.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/exit_gate.hpp"
#include "crash/exit_cleanup.hpp"
#include "dispatch/command_table.hpp"
#include "node/node_api.hpp"
#include "node/node_pids.hpp"
#include "node/rpc_worker.hpp"
#include "node_test_support.hpp"

namespace korv::node {
void register_commands(CommandTable&);

namespace {

class Exit : public test::NodeTest {};

std::vector<pid_t> pids_of(const std::vector<Json>& records) {
  std::vector<pid_t> out;
  for (auto& r : records) out.push_back(r["pid"].get<pid_t>());
  return out;
}

bool wait_for_records(test::NodeStandIn& node, std::size_t count) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (node.records().size() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs in a child process of its own (APP_EXITING is never cleared): an idle
// worker, a busy worker, a one-shot child and a credential-free child are
// all running when the application's stop sequence runs.
void stop_with_children_running(test::NodeStandIn& node) {
  CommandTable table;
  register_commands(table);  // adds the Node stop step to the exit clean-up

  node.script("schedule-tick", {{"delay_ms", 60'000}});
  node.script("hang-one-shot", {{"hang", true}});
  node.script("oauth-login", {{"hang", true}});
  // This call is answered at once and leaves its worker running, which makes it the idle one.
  if (!run_node_api({"agent-list"})) std::exit(10);
  auto tick = std::async(std::launch::async, [] { return run_node_api({"schedule-tick"}); });
  auto one_shot = std::async(std::launch::async, [] { return run_node_api({"hang-one-shot"}); });
  auto helper = std::async(std::launch::async, [] { return run_node_api_without_provider_keys({"oauth-login"}); });
  // Four records stand for agent-list, schedule-tick, hang-one-shot and oauth-login. Stopping
  // earlier could catch a child not yet started and prove nothing about it.
  if (!wait_for_records(node, 4)) std::exit(11);
  const auto pids = pids_of(node.records());
  for (pid_t pid : pids)
    if (!test::process_alive(pid)) std::exit(12);

  exit_cleanup::stop_app_children_for_exit();

  // get() blocks until the call returns, so a stop that left a caller waiting would hang here.
  auto tick_result = tick.get();
  if (tick_result || tick_result.error() != "schedule-tick: Backend worker closed its output") std::exit(13);
  auto one_shot_result = one_shot.get();
  if (one_shot_result || !one_shot_result.error().starts_with("Node process failed with code None:")) {
    std::printf("one-shot: %s\n", one_shot_result ? one_shot_result->c_str() : one_shot_result.error().c_str());
    std::exit(14);
  }
  if (helper.get()) std::exit(15);
  for (pid_t pid : pids)
    if (!test::wait_until_dead(pid)) std::exit(16);
  if (!tracked_node_pids().empty()) std::exit(17);

  // Nothing starts any more, and no worker is contacted.
  node.clear_records();
  auto refused = run_node_api({"agent-list"});
  if (refused || refused.error() != "Application is shutting down") std::exit(18);
  auto refused_one_shot = run_node_api({"echo-args"});
  if (refused_one_shot || refused_one_shot.error() != "Application is shutting down") std::exit(19);
  if (run_node_api_without_provider_keys({"echo-args"})) std::exit(20);
  if (!node.records().empty()) std::exit(21);
  // The death test expects the process to exit; returning from this function would count as a
  // failure.
  std::exit(0);
}

TEST_F(Exit, NoNodeChildOutlivesTheStopSequence) {
  // The threadsafe style runs the test binary afresh for the child, so the scenario does not start
  // from a fork of a process with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto& node = stand_in();
  EXPECT_EXIT(stop_with_children_running(node), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korv::node
