// The page's calls reach the dispatcher in the order the page made them,
// whichever road brought each one first.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "webview/call_order.hpp"

namespace korv::webview {
namespace {

using namespace std::chrono_literals;

struct Arrival {
  std::string page;
  std::uint64_t seq;
  bool given_up = false;  // the page's word that this number never left it
};

std::vector<std::string> run_in_order(CallOrder& order, const std::vector<Arrival>& arrivals) {
  std::vector<std::string> ran;
  for (const auto& a : arrivals) {
    const std::string name = a.page + std::to_string(a.seq);
    order.arrive({a.page, a.seq}, a.given_up ? std::function<void()>() : [&ran, name] { ran.push_back(name); });
  }
  return ran;
}

TEST(CallOrder, CallsRunInThePagesOrderWhateverOrderTheyCameIn) {
  struct Case {
    const char* what;
    std::vector<Arrival> arrivals;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {"in order", {{"a", 0}, {"a", 1}, {"a", 2}}, {"a0", "a1", "a2"}},
      {"a large call overtaken by the two after it", {{"a", 1}, {"a", 2}, {"a", 0}}, {"a0", "a1", "a2"}},
      {"a gap filled last", {{"a", 0}, {"a", 2}, {"a", 3}, {"a", 1}}, {"a0", "a1", "a2", "a3"}},
      {"a place given up", {{"a", 1}, {"a", 0, true}}, {"a1"}},
      {"a new page starts its own count, after the old one's waiting calls",
       {{"a", 0}, {"a", 2}, {"b", 0}, {"b", 1}}, {"a0", "a2", "b0", "b1"}},
  };
  for (const auto& c : cases) {
    CallOrder order;
    EXPECT_EQ(run_in_order(order, c.arrivals), c.ran) << c.what;
  }
}

// A number that never comes holds the calls after it for GAP_WAIT, no longer.
TEST(CallOrder, AGapIsGivenUpAfterItsWait) {
  CallOrder order;
  std::vector<std::string> ran;
  order.arrive({"a", 0}, [&] { ran.push_back("a0"); });
  order.arrive({"a", 2}, [&] { ran.push_back("a2"); });
  EXPECT_EQ(ran, std::vector<std::string>{"a0"});
  const auto start = std::chrono::steady_clock::now();
  while (ran.size() < 2 && std::chrono::steady_clock::now() - start < GAP_WAIT + 5s)
    g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(ran, (std::vector<std::string>{"a0", "a2"}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, GAP_WAIT - 100ms);
  // The late call, when it comes, still runs.
  order.arrive({"a", 1}, [&] { ran.push_back("a1"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"a0", "a2", "a1"}));
}

}  // namespace
}  // namespace korv::webview
