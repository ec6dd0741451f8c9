// Kept answers and the room for large answers: nothing the page may still
// fetch is let go, and the calls that would build more large answers than
// the budget holds wait, in the page's order.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "webview/answer_room.hpp"
#include "webview/kept_answers.hpp"

namespace korv::webview {
namespace {

using namespace std::chrono_literals;

// However many answers the page has yet to fetch, none told less than a
// minute ago is let go; one told a minute ago is, with a line, and makes
// room, as one fetched does once it has reached the page.
TEST(KeptAnswers, OnlyAnAnswerUnfetchedForAMinuteIsLetGo) {
  KeptAnswers kept;
  int room = 0;
  kept.on_room = [&] { ++room; };
  const auto start = KeptAnswers::Clock::now();
  for (int i = 0; i < 100; ++i) kept.keep("n" + std::to_string(i), std::string(1 << 20, 'a'), "read");
  EXPECT_EQ(kept.count(), 100u);
  EXPECT_EQ(kept.take("n0"), std::string(1 << 20, 'a')) << "the oldest, fetched";
  EXPECT_EQ(kept.on_way(), std::size_t{1} << 20);
  EXPECT_EQ(room, 0) << "room made while the answer is still on its way";
  kept.arrived(std::size_t{1} << 20);
  EXPECT_EQ(kept.on_way(), 0u);
  EXPECT_EQ(room, 1);
  kept.let_go_unfetched(start + KEPT_UNFETCHED_FOR - 1s);
  EXPECT_EQ(kept.count(), 99u);
  testing::internal::CaptureStderr();
  kept.let_go_unfetched(KeptAnswers::Clock::now() + KEPT_UNFETCHED_FOR);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kept.count(), 0u);
  EXPECT_EQ(kept.bytes(), 0u);
  EXPECT_EQ(kept.take("n5"), "");
  EXPECT_EQ(room, 2);
  EXPECT_NE(log.find("[ipc] Let go of the answer of read (1048576 bytes): the page did not fetch it within 60 s"),
            std::string::npos)
      << log.substr(0, 500);
}

// Large calls start while the room holds them; a call of any kind that
// comes behind one that waits waits too, and they start in their order as
// room is made; the road out lets everything go at once, told so.
TEST(AnswerRoom, LargeCallsWaitForRoomInThePagesOrder) {
  std::size_t kept = 0;
  AnswerRoom room([&] { return kept; });
  std::vector<std::string> ran;
  std::vector<std::uint64_t> builds;
  auto call = [&](std::string name, bool large) {
    room.admit(large, [&ran, &builds, name](std::uint64_t build, bool at_quit) {
      ran.push_back(name + (at_quit ? " at quit" : ""));
      if (build) builds.push_back(build);
    });
  };
  for (std::size_t i = 0; i < LARGE_BUILDS_AT_ONCE; ++i) call("large" + std::to_string(i), true);
  EXPECT_EQ(ran.size(), LARGE_BUILDS_AT_ONCE);
  call("one too many", true);
  call("small behind it", false);
  EXPECT_EQ(ran.size(), LARGE_BUILDS_AT_ONCE) << "built beyond the builds at once";
  // The answers built and kept, the page fetching none: the budget is full.
  kept = ANSWER_ROOM_BUDGET;
  for (auto build : std::exchange(builds, {})) room.large_answered(build);
  EXPECT_EQ(room.waiting(), 2u) << "built beyond the budget";
  // The page fetched one answer's worth.
  kept = ANSWER_ROOM_BUDGET - LARGE_BUILD_RESERVE;
  room.room_made();
  ASSERT_EQ(ran.size(), LARGE_BUILDS_AT_ONCE + 2);
  EXPECT_EQ(ran[LARGE_BUILDS_AT_ONCE], "one too many");
  EXPECT_EQ(ran[LARGE_BUILDS_AT_ONCE + 1], "small behind it");
  call("another", true);
  call("small", false);
  EXPECT_EQ(room.waiting(), 2u);
  room.open();
  EXPECT_EQ(ran.back(), "small at quit");
  EXPECT_EQ(ran[ran.size() - 2], "another at quit");
  EXPECT_EQ(room.waiting(), 0u);
}

// Builds that do not end (reads of a mount that hangs) hold the calls
// behind them for LARGE_BUILD_HOLD, no longer.
TEST(AnswerRoom, BuildsThatHangHoldTheOthersBackBriefly) {
  AnswerRoom room([] { return std::size_t{0}; });
  int started = 0;
  bool behind = false;
  for (std::size_t i = 0; i < LARGE_BUILDS_AT_ONCE; ++i) room.admit(true, [&](std::uint64_t, bool) { ++started; });
  const auto held = std::chrono::steady_clock::now();
  room.admit(true, [&](std::uint64_t, bool) { behind = true; });
  EXPECT_FALSE(behind);
  const auto until = held + LARGE_BUILD_HOLD + 10s;
  while (!behind && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
  EXPECT_TRUE(behind);
  EXPECT_GE(std::chrono::steady_clock::now() - held, LARGE_BUILD_HOLD - 50ms);
  EXPECT_EQ(started, static_cast<int>(LARGE_BUILDS_AT_ONCE));
}

}  // namespace
}  // namespace korv::webview
