// The business list against the real Node runner and the stand-in program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "node/node_api.hpp"
#include "node/rpc_worker.hpp"
#include "support/forward_harness.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/program_home.hpp"

namespace korv::crm {
void register_commands(CommandTable&);

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// HOME of its own, set while the program has one thread.
const fs::path home = test::program_home("korv-crm-home");

TEST(BusinessesList, ChildPastTheLimitIsKilledAndTheLimitMessageAnswers) {
  auto& node = test::NodeStandIn::shared();
  node.reset();
  test::ForwardHarness h({&register_commands}, /*fake_node=*/false);

  EXPECT_EQ(test::outcome(h.call("crm_businesses_list")),
            R"([{"id":"personal","isPersonal":true,"name":"Personal"},{"id":"b1","isPersonal":false,"name":"Shop"}])");

  node.script("crm-businesses-list", {{"hang", true}});
  constexpr auto kLimit = 5s;  // long enough for node to start and record the call on a busy machine
  node::testing::set_bounded_wait(kLimit);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(test::outcome(h.call("crm_businesses_list")),
            "ERR:Failed while waiting for node: Read-only startup command timed out; no automatic retry was made");
  // The child never ends: the answer came at the limit, late only by what a
  // busy machine adds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit + 25s);
  node::testing::set_bounded_wait(30s);
  auto calls = node.records_for("crm-businesses-list");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["mode"], "one-shot");
  EXPECT_TRUE(test::wait_until_dead(calls[1]["pid"].get<int>()));
  EXPECT_FALSE(test::process_alive(calls[1]["pid"].get<int>()));
  node::testing::discard_all_workers();
}

}  // namespace
}  // namespace korv::crm
