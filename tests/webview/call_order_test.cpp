// The page's calls reach the dispatcher in the order the page made them,
// whichever road brought each one first.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "webview/call_order.hpp"

namespace korv::webview {
namespace {

using namespace std::chrono_literals;

// The gap's wait of the tests that do not prove GAP_WAIT itself.
constexpr std::chrono::milliseconds kShortGap{500};

struct Arrival {
  std::string page;
  std::uint64_t seq;
  bool given_up = false;  // the page's word that this number never left it
  bool kept = false;      // the page's word that this number's POST is on its way
};

// A page id seen for the first time is a new page the window committed
// (a reload), as the window tells the order before the new page's calls.
std::vector<std::string> run_in_order(CallOrder& order, const std::vector<Arrival>& arrivals) {
  std::vector<std::string> ran;
  std::set<std::string> pages;
  for (const auto& a : arrivals) {
    if (pages.insert(a.page).second && pages.size() > 1) order.load_committed();
    const std::string name = a.page + std::to_string(a.seq);
    if (a.kept) {
      order.keep({a.page, a.seq});
      continue;
    }
    order.arrive({a.page, a.seq}, a.given_up ? std::function<void()>() : [&ran, name] { ran.push_back(name); },
                 [&ran, name] { ran.push_back(name + " refused"); });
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
      {"a kept place holds the calls after it until its call comes",
       {{"a", 0, false, true}, {"a", 1}, {"a", 2}, {"a", 0}}, {"a0", "a1", "a2"}},
      {"a call that overtook its own place's message stays",
       {{"a", 1}, {"a", 0}, {"a", 1, false, true}, {"a", 2}}, {"a0", "a1", "a2"}},
      {"a kept place given up lets the calls after it go", {{"a", 0, false, true}, {"a", 1}, {"a", 0, true}}, {"a1"}},
      // What a replaced page left waiting runs before the new page's first
      // call, without the places it kept; whatever of it comes later would
      // run after the new page's calls, and is refused.
      {"a new page does not wait for a place the old one kept; the calls behind it go first",
       {{"a", 0, false, true}, {"a", 1}, {"b", 0}, {"a", 0}, {"b", 1}}, {"a1", "b0", "a0 refused", "b1"}},
      {"the old page's waiting calls go first, before and after its kept place",
       {{"a", 0}, {"a", 2}, {"a", 3, false, true}, {"a", 4}, {"b", 0}, {"a", 3}},
       {"a0", "a2", "a4", "b0", "a3 refused"}},
      {"a kept place of a replaced page given up", {{"a", 0, false, true}, {"a", 1}, {"b", 0}, {"a", 0, true}},
       {"a1", "b0"}},
      {"a new page's first word, a kept place, lets the old page's calls go",
       {{"a", 0, false, true}, {"a", 1}, {"b", 0, false, true}, {"b", 1}, {"b", 0}}, {"a1", "b0", "b1"}},
      // Only a script holding the page's key can send under another id.
      {"a replaced page's later calls are refused and do not take the order back",
       {{"a", 0}, {"b", 0}, {"a", 1}, {"a", 2}, {"b", 1}, {"b", 2}},
       {"a0", "b0", "a1 refused", "a2 refused", "b1", "b2"}},
      {"a replaced page's places are not kept",
       {{"a", 0}, {"b", 0}, {"a", 1, false, true}, {"a", 2}, {"b", 1}}, {"a0", "b0", "a2 refused", "b1"}},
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

// Spins the loop until `done` or the time is up.
template <class Done>
void spin(Done done, std::chrono::milliseconds most) {
  const auto until = std::chrono::steady_clock::now() + most;
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
}

// A POST's place, kept, is no gap: the calls after it wait past the gap's wait.
TEST(CallOrder, AKeptPlaceWaitsPastTheGapWait) {
  CallOrder order(kShortGap);
  std::vector<std::string> ran;
  order.keep({"a", 0});
  order.arrive({"a", 1}, [&] { ran.push_back("a1"); });
  spin([&] { return !ran.empty(); }, 3 * kShortGap);
  EXPECT_TRUE(ran.empty()) << "a call behind a kept place went on without it";
  order.arrive({"a", 0}, [&] { ran.push_back("a0"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"a0", "a1"}));
}

// A replaced page's kept place holds nothing: the calls behind it run at
// once when the new page's first call comes, and its POST, when it comes
// after all, is refused rather than run after the new page's calls.
TEST(CallOrder, AReplacedPagesKeptPlaceHoldsNothingAndItsLatePostIsRefused) {
  CallOrder order;
  std::vector<std::string> ran;
  order.keep({"a", 0});
  order.arrive({"a", 1}, [&] { ran.push_back("a1"); });
  EXPECT_TRUE(ran.empty());
  order.load_committed();
  order.arrive({"b", 0}, [&] { ran.push_back("b0"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b0"}));
  order.arrive({"a", 0}, [&] { ran.push_back("a0"); }, [&] { ran.push_back("a0 refused"); });
  order.arrive({"b", 1}, [&] { ran.push_back("b1"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b0", "a0 refused", "b1"}));
}

// At the road out the calls the page had sent are still taken: those waiting
// their turn and the POSTs of the places it kept, which the road out waits
// for; a call sent later is not.
TEST(CallOrder, TheRoadOutTakesWhatThePageHadSent) {
  CallOrder order;
  std::vector<std::string> ran;
  auto note = [&](const CallPlace& p) {
    return [&ran, &order, p] { ran.push_back(p.page + std::to_string(p.seq) + (order.sent_before_quit(p) ? " taken" : "")); };
  };
  order.arrive({"a", 0}, note({"a", 0}));
  order.keep({"a", 1});
  order.keep({"a", 2});
  order.arrive({"a", 3}, note({"a", 3}));
  EXPECT_FALSE(order.awaits_sent_calls()) << "before the road out";
  order.begin_quit();
  EXPECT_TRUE(order.awaits_sent_calls());
  order.arrive({"a", 2}, note({"a", 2}));
  EXPECT_TRUE(order.awaits_sent_calls()) << "the first POST has not come";
  order.arrive({"a", 1}, note({"a", 1}));
  EXPECT_FALSE(order.awaits_sent_calls());
  order.arrive({"a", 4}, note({"a", 4}));
  EXPECT_EQ(ran, (std::vector<std::string>{"a0", "a1 taken", "a2 taken", "a3 taken", "a4"}));

  // A kept place the page gives up is no longer awaited.
  CallOrder other;
  other.keep({"b", 0});
  other.begin_quit();
  EXPECT_TRUE(other.awaits_sent_calls());
  other.arrive({"b", 0}, {});
  EXPECT_FALSE(other.awaits_sent_calls());

  // A call waiting behind a lost number is awaited until the gap lets it run.
  CallOrder gap(kShortGap);
  bool ran_behind_gap = false;
  gap.arrive({"c", 1}, [&] { ran_behind_gap = true; });
  gap.begin_quit();
  EXPECT_TRUE(gap.awaits_sent_calls()) << "a call behind a gap";
  spin([&] { return ran_behind_gap; }, kShortGap + 30s);
  EXPECT_TRUE(ran_behind_gap);
  EXPECT_FALSE(gap.awaits_sent_calls());
}

// A call the page made just before the quit may come by either road after
// the road out began: until the page says how many it made, whatever comes
// is taken; then each call below its count is awaited and taken, and a call
// above it is not. A page that does not answer counts for what came.
TEST(CallOrder, TheRoadOutWaitsForEveryCallThePageSaysItMade) {
  CallOrder order;
  std::vector<std::string> ran;
  auto note = [&](const CallPlace& p) {
    return [&ran, &order, p] { ran.push_back(p.page + std::to_string(p.seq) + (order.sent_before_quit(p) ? " taken" : "")); };
  };
  order.arrive({"a", 0}, note({"a", 0}));
  order.begin_quit();
  order.ask_page();
  EXPECT_TRUE(order.awaits_sent_calls()) << "the page has not answered";
  order.arrive({"a", 1}, note({"a", 1}));
  order.page_sent("a", 4);
  EXPECT_TRUE(order.awaits_sent_calls()) << "two calls the page made have not come";
  order.keep({"a", 2});
  order.arrive({"a", 3}, note({"a", 3}));
  EXPECT_TRUE(order.awaits_sent_calls()) << "a POST the page made has not come";
  order.arrive({"a", 2}, note({"a", 2}));
  EXPECT_FALSE(order.awaits_sent_calls());
  order.arrive({"a", 4}, note({"a", 4}));
  EXPECT_EQ(ran, (std::vector<std::string>{"a0", "a1 taken", "a2 taken", "a3 taken", "a4"}));

  // A page loaded since the last call: its first calls are on their way.
  CallOrder reloaded;
  reloaded.arrive({"old", 0}, [] {});
  reloaded.load_committed();
  reloaded.begin_quit();
  reloaded.ask_page();
  reloaded.page_sent("new", 1);
  EXPECT_TRUE(reloaded.awaits_sent_calls());
  bool taken = false;
  reloaded.arrive({"new", 0}, [&] { taken = reloaded.sent_before_quit({"new", 0}); });
  EXPECT_TRUE(taken);
  EXPECT_FALSE(reloaded.awaits_sent_calls());

  // No answer: what came by then stands for what was sent.
  CallOrder silent;
  std::vector<std::string> silent_ran;
  silent.begin_quit();
  silent.ask_page();
  silent.arrive({"s", 0}, [&] { silent_ran.push_back(silent.sent_before_quit({"s", 0}) ? "s0 taken" : "s0"); });
  silent.page_unanswered();
  EXPECT_FALSE(silent.awaits_sent_calls());
  silent.arrive({"s", 1}, [&] { silent_ran.push_back(silent.sent_before_quit({"s", 1}) ? "s1 taken" : "s1"); });
  EXPECT_EQ(silent_ran, (std::vector<std::string>{"s0 taken", "s1"}));

  // A counted call that never comes by either road holds the road out for
  // one gap's wait, no longer.
  CallOrder lost;
  lost.arrive({"l", 0}, [] {});
  lost.begin_quit();
  lost.ask_page();
  lost.page_sent("l", 2);
  EXPECT_TRUE(lost.awaits_sent_calls());
  spin([&] { return !lost.awaits_sent_calls(); }, GAP_WAIT + 5s);
  EXPECT_FALSE(lost.awaits_sent_calls());
}

// A lost number holds the calls behind it for one gap, counted from its
// opening, however many calls keep coming meanwhile; after it, calls run as
// they come.
TEST(CallOrder, ALostNumberHoldsTheCallsBehindItForOneGap) {
  constexpr std::chrono::milliseconds gap_wait{1000};  // ten calls come meanwhile
  CallOrder order(gap_wait);
  std::vector<std::uint64_t> ran;
  const auto opened = std::chrono::steady_clock::now();
  order.arrive({"a", 0}, [&] { ran.push_back(0); });
  std::chrono::steady_clock::time_point let_go{};
  std::uint64_t next = 2;
  std::function<void()> one_more = [&] {
    const auto seq = next++;
    order.arrive({"a", seq}, [&ran, &let_go, seq] {
      if (ran.size() == 1) let_go = std::chrono::steady_clock::now();
      ran.push_back(seq);
    });
  };
  const guint feed = g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_CONTINUE;
      },
      &one_more);
  spin([&] { return std::chrono::steady_clock::now() - opened > gap_wait + 2s; }, gap_wait + 3s);
  g_source_remove(feed);
  ASSERT_GT(ran.size(), 1u) << "the calls behind the lost number never ran";
  EXPECT_LT(let_go - opened, gap_wait + 1s) << "the gap's wait began again as calls kept coming";
  EXPECT_GE(let_go - opened, gap_wait - 100ms);
  // Every call that came ran, in order, the last ones at once.
  for (std::size_t i = 1; i < ran.size(); ++i) EXPECT_EQ(ran[i], i + 1);
  EXPECT_EQ(ran.size(), next - 1) << "calls that came after the gap was given up wait";
}

// A message under a page id the window never committed (only a script
// holding the page's key can send one) is refused and takes nothing from
// the window's page, which goes on in its order; the window's next page
// takes over as before.
TEST(CallOrder, AnUnknownPageIdNeverLocksOutTheWindowsPage) {
  CallOrder order;
  std::vector<std::string> ran;
  auto note = [&](std::string name) { return [&ran, name] { ran.push_back(name); }; };
  auto refused = [&](std::string name) { return [&ran, name] { ran.push_back(name + " refused"); }; };
  order.arrive({"a", 0}, note("a0"), refused("a0"));
  order.keep({"a", 1});
  order.arrive({"x", 0}, note("x0"), refused("x0"));
  order.keep({"x", 1});
  order.arrive({"a", 2}, note("a2"), refused("a2"));
  order.arrive({"a", 1}, note("a1"), refused("a1"));
  order.arrive({"x", 2}, note("x2"), refused("x2"));
  order.load_committed();
  order.arrive({"b", 0}, note("b0"), refused("b0"));
  order.arrive({"a", 3}, note("a3"), refused("a3"));
  EXPECT_EQ(ran, (std::vector<std::string>{"a0", "x0 refused", "a1", "a2", "x2 refused", "b0", "a3 refused"}));
}

// At the road out a kept place whose POST does not come is waited for
// QUIT_KEPT_WAIT, no longer: then the calls behind it run, the quit no
// longer waits, and the POST, should it come still, runs too.
TEST(CallOrder, AKeptPlaceWhosePostNeverComesHoldsTheQuitBriefly) {
  CallOrder order;
  std::vector<std::string> ran;
  order.arrive({"a", 0}, [&] { ran.push_back("a0"); });
  order.keep({"a", 1});
  order.arrive({"a", 2}, [&] { ran.push_back("a2"); });
  const auto began = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  order.begin_quit();
  EXPECT_TRUE(order.awaits_sent_calls());
  spin([&] { return !order.awaits_sent_calls(); }, QUIT_KEPT_WAIT + 10s);
  const auto waited = std::chrono::steady_clock::now() - began;
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(order.awaits_sent_calls());
  EXPECT_GE(waited, QUIT_KEPT_WAIT - 100ms);
  EXPECT_LT(waited, QUIT_KEPT_WAIT + 5s);
  EXPECT_EQ(ran, (std::vector<std::string>{"a0", "a2"}));
  EXPECT_NE(log.find("no longer waits for the data of call 1"), std::string::npos) << log;
  order.arrive({"a", 1}, [&] { ran.push_back(order.sent_before_quit({"a", 1}) ? "a1 taken" : "a1"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"a0", "a2", "a1 taken"}));
}

}  // namespace
}  // namespace korv::webview
