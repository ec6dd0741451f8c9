// The context a script message's answer is built in, through a real
// WebKitGTK page in this process: WebKit lets go of its shared context once it
// has gone unused for 10 s, and an answer given after that is built in the
// context the engine has made since, learnt by one evaluation for every
// answer that waited (src/webview/engine_context.hpp).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "webview/engine_context.hpp"
#include "webview/live_app.hpp"

namespace korv::test {
namespace {

const char* kContextTestPage = "<!doctype html><html><head><meta charset=utf-8></head><body><p>page</p></body></html>";

using webview::EngineContext;

class EngineContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pages.add("index.html", kContextTestPage);
    live = std::make_unique<LiveApp>(pages);
    live->on_invoke = [this](IpcCall&& call) {
      if (call.command == "echo") {
        call.answer(call.payload);
      } else if (call.command == "held") {
        // Kept unanswered; the context its message came in is noted once.
        if (!first_context) first_context = JSC_CONTEXT(g_object_ref(EngineContext::shared().known_for_testing()));
        std::lock_guard lock(mutex);
        held.push_back(std::move(call));
      } else {
        return false;
      }
      return true;
    };
    live->start();
  }
  void TearDown() override {
    if (first_context) g_object_unref(first_context);
  }

  PageAssets pages;
  std::unique_ptr<LiveApp> live;
  std::mutex mutex;
  std::vector<IpcCall> held;
  JSCContext* first_context = nullptr;
};

// Each answer as the page reads it: a value of every kind the reply carries
// (null, true, false, a string of ASCII, one beyond it, any other JSON).
const std::string kHeldForTwelveSeconds = R"JS(
  const calls = [];
  for (let i = 0; i < 120; i++) calls.push(window.__KORV__.invoke("held", {i}));
  const got = await Promise.all(calls.map((p) => p.then((v) => ({ok: v}), (e) => ({err: String(e)}))));
  return got;
)JS";

Json held_answer(int i) {
  switch (i % 6) {
    case 0: return nullptr;
    case 1: return true;
    case 2: return false;
    case 3: return "plain " + std::to_string(i);
    case 4: return "\u00e9\u20ac\U0001F600 " + std::to_string(i);
    default: return Json{{"i", i}, {"list", {1, "two"}}};
  }
}

TEST_F(EngineContextTest, AnswersGivenAfterTheEngineLetGoOfItsContextAreBuiltInItsNewOne) {
  // Calls answered at once learn nothing by evaluation.
  const int before = EngineContext::shared().evaluations_for_testing();
  auto quick = live->eval(R"(
    const calls = [];
    for (let i = 0; i < 100; i++) calls.push(window.__KORV__.invoke("echo", {i}));
    return (await Promise.all(calls)).every((v, i) => v.i === i);)");
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(*quick, true);
  EXPECT_EQ(EngineContext::shared().evaluations_for_testing(), before);

  // Every call held for 12 s while the page is silent, then answered from
  // another thread.
  std::thread answerer([this] {
    std::this_thread::sleep_for(std::chrono::seconds(12));
    std::lock_guard lock(mutex);
    for (auto& call : held) {
      const int i = Json::parse(call.payload)["i"].get<int>();
      const Json want = held_answer(i);
      if (want.is_string() && i % 2 == 0) call.answer_string(want.get<std::string>());
      else call.answer(want.dump());
    }
  });
  auto r = live->eval(kHeldForTwelveSeconds, std::chrono::seconds(60));
  answerer.join();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 120u);
  for (int i = 0; i < 120; ++i) EXPECT_EQ((*r)[i], Json({{"ok", held_answer(i)}})) << i;

  // The engine had made a new context by then, and one evaluation learnt it
  // for every answer that waited.
  ASSERT_NE(first_context, nullptr);
  EXPECT_NE(EngineContext::shared().known_for_testing(), nullptr);
  EXPECT_NE(EngineContext::shared().known_for_testing(), first_context)
      << "the engine still used its first context after 12 s unused";
  EXPECT_EQ(EngineContext::shared().evaluations_for_testing(), before + 1);
}

// A context the engine was last seen using TRUSTED ago or more is learnt
// again before an answer is built; the answers that wait meanwhile keep their
// order and share one evaluation.
TEST_F(EngineContextTest, AnswersAfterTheTrustedTimeWaitForOneEvaluationAndKeepTheirOrder) {
  auto sent = live->eval(R"(
    window.__order = [];
    window.__held = Promise.all(Array.from({length: 30}, (_, i) =>
        window.__KORV__.invoke("held", {i}).then((v) => { window.__order.push(i); return v; })));
    return 1;)");
  ASSERT_EQ(sent, Result<Json>(1));
  live->pump_until([this] {
    std::lock_guard lock(mutex);
    return held.size() == 30;
  });
  ASSERT_EQ(held.size(), 30u);
  const int before = EngineContext::shared().evaluations_for_testing();
  EngineContext::shared().age_for_testing(EngineContext::TRUSTED);
  EXPECT_EQ(EngineContext::shared().known_for_testing(), nullptr);
  for (auto& call : held) call.answer(held_answer(Json::parse(call.payload)["i"].get<int>()).dump());
  EXPECT_EQ(EngineContext::shared().evaluations_for_testing(), before + 1);
  auto r = live->eval("const got = await window.__held; return {got, order: window.__order};");
  ASSERT_TRUE(r) << r.error();
  for (int i = 0; i < 30; ++i) EXPECT_EQ((*r)["got"][i], held_answer(i)) << i;
  Json order = Json::array();
  for (int i = 0; i < 30; ++i) order.push_back(i);
  EXPECT_EQ((*r)["order"], order);
  EXPECT_EQ(EngineContext::shared().evaluations_for_testing(), before + 1);
}

}  // namespace
}  // namespace korv::test
