// What a body that waits costs the calls that share nothing with it, sent
// one after the other through the real program's page, alone and while a
// Node call is held by the stand-in Node program: the answer time of
// `has_pin` (a quick read of the settings, on the window's thread) beside a
// held `list_projects`, and of `save_config` with a save of a user's file
// beside a held chat reply (`send_message`, whose child has taken the
// settings it reads to start), and of a settings save, a file save and a
// listing beside a held streamed agent turn. Both sides run in this process against one
// program, interleaved batch by batch so that drift hits both alike. The
// goal is a ratio of 1 (1.1 at most for the saves): the held body costs the
// others nothing. Needs a display and the built program
// (scripts/run-tests.sh --bench).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "core/json.hpp"
#include "paired_times.hpp"
#include "support/fake_app.hpp"
#include "support/e2e_app.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace order_bench {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using korv::Json;

// per batch, one after the other: the page's clock counts whole
// milliseconds, so a batch lasts long enough for it to resolve 1 %
constexpr int HAS_PIN_CALLS = 500;

const std::string SERIAL_HAS_PIN =
    "const t = performance.now(); for (let i = 0; i < " + std::to_string(HAS_PIN_CALLS) +
    "; i++) await window.__KORV__.invoke('has_pin'); return performance.now() - t;";

// per batch, one after the other: a settings save and a save of a small
// file of the user's, each a few milliseconds
constexpr int SAVE_PAIRS = 25;

std::string serial_saves(const fs::path& file) {
  return "const t = performance.now(); for (let i = 0; i < " + std::to_string(SAVE_PAIRS) +
         "; i++) { await window.__KORV__.invoke('save_config', {config: {aiName: 'Bench ' + i}});"
         " await window.__KORV__.invoke('fs_write_text_file', {path: " +
         Json(file.string()).dump() + ", content: 'saved ' + i}); } return performance.now() - t;";
}

// per batch, one after the other: a settings save, a save of a small file
// of the user's and a listing of its folder, beside a held streamed turn
std::string serial_saves_and_listing(const fs::path& file) {
  return "const t = performance.now(); for (let i = 0; i < " + std::to_string(SAVE_PAIRS) +
         "; i++) { await window.__KORV__.invoke('save_config', {config: {aiName: 'Bench ' + i}});"
         " await window.__KORV__.invoke('fs_write_text_file', {path: " +
         Json(file.string()).dump() + ", content: 'saved ' + i});"
         " await window.__KORV__.invoke('fs_list_dir', {path: " +
         Json(file.parent_path().string()).dump() + "}); } return performance.now() - t;";
}

// A Node call the stand-in holds until its file exists.
struct Held {
  std::string method;  // as the Node program sees it
  std::string invoke;  // the page's call
  fs::path go;
  std::size_t calls = 0;
};

struct Program {
  korv::test::TempDir home{"korv-bench-order"};
  korv::test::NodeStandIn node;
  Held projects{"list-projects", "window.__KORV__.invoke('list_projects')", home / "go"};
  Held reply{"send-message",
             "window.__KORV__.invoke('send_message', {projectId: 'p1', topicId: 't1', message: 'hello'})",
             home / "reply-go"};
  Held turn{"send-agent-message-stream",
            "window.__KORV__.invoke('send_agent_message_stream', {projectId: 'p1', topicId: 't1', message: 'hello',"
            " workingDirectory: ''})",
            home / "turn-go"};
  std::unique_ptr<korv::test::E2eApp> app;
  std::string error;

  Program() {
    node.script("send-agent-message-stream", {{"wait_for_file", turn.go.string()}});
    node.script("list-projects", {{"wait_for_file", projects.go.string()},
                                  {"reply", {{"success", true}, {"data", Json::array()}}}});
    node.script("send-message", {{"wait_for_file", reply.go.string()},
                                 {"reply", {{"success", true}, {"data", {{"response", "held"}}}}}});
    fs::create_directories(home / "work");
    app = std::make_unique<korv::test::E2eApp>(
        korv::test::E2eOptions{.home = home.path(), .resource_dir = node.resource_dir()});
    if (!app->started()) error = app->started().error();
  }

  std::optional<double> ms(const std::string& script, std::chrono::milliseconds bound = 120s) {
    auto r = app->eval(script, bound);
    if (!r || !r->is_number()) return std::nullopt;
    return r->get<double>();
  }

  // Sends the held call without waiting and returns once the Node program
  // holds it.
  bool hold(Held& h) {
    std::error_code ec;
    fs::remove(h.go, ec);
    auto sent = app->eval("window.__heldDone = false;" + h.invoke +
                          ".finally(() => { window.__heldDone = true; });"
                          "return null;");
    if (!sent) return false;
    ++h.calls;
    return node.wait_for_records(h.method, h.calls, 30s).size() >= h.calls;
  }

  // Lets the held call answer, and waits for its answer; false when it had
  // answered before it was let go (it was not beside the batch then).
  bool release(const Held& h) {
    auto early = app->eval("return window.__heldDone;");
    korv::test::write_file(h.go, "");
    auto done = app->eval("while (!window.__heldDone) await new Promise(r => setTimeout(r, 5)); return true;", 60s);
    return early && *early == Json(false) && done;
  }
};

Program& program() {
  static Program* p = new Program();  // lives until the process ends
  return *p;
}

// Counters: the mean and the best batch of each side, per call, and their
// ratios; ratio_median is the median of each pair's ratio (the batch behind
// the held call against the mean of the batches alone right before and after it).
void BM_HasPinBesideAHeldNodeCall(benchmark::State& state) {
  auto& p = program();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  // Warm the path and the Node program's child start before measuring.
  p.ms(SERIAL_HAS_PIN);
  if (!p.hold(p.projects) || !p.release(p.projects)) {
    state.SkipWithError("the Node call was not held");
    return;
  }
  korv::bench::PairedTimes times;
  for (auto _ : state) {
    // Alone both before the held call and after it, so that what the held
    // call leaves behind (its child's end) weighs on both sides alike.
    auto before = p.ms(SERIAL_HAS_PIN);
    if (!before || !p.hold(p.projects)) {
      state.SkipWithError("has_pin alone, or the held call, failed");
      return;
    }
    auto behind = p.ms(SERIAL_HAS_PIN);
    if (!p.release(p.projects) || !behind) {
      state.SkipWithError("has_pin did not answer while the Node call was held");
      return;
    }
    auto after = p.ms(SERIAL_HAS_PIN);
    if (!after) {
      state.SkipWithError("has_pin alone failed");
      return;
    }
    const double alone = (*before + *after) / 2;
    times.add(*behind, alone);
    state.SetIterationTime(*behind / 1000.0);
  }
  times.report(state, HAS_PIN_CALLS, "behind_held", "alone");
}

// The same counters for the saves beside a held chat reply. A batch that
// does not answer within a bound while the reply is held waited for it.
void BM_SavesBesideAHeldChatReply(benchmark::State& state) {
  auto& p = program();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const std::string saves = serial_saves(p.home / "work" / "saved.txt");
  p.ms(saves);
  if (!p.hold(p.reply) || !p.release(p.reply)) {
    state.SkipWithError("the chat reply was not held");
    return;
  }
  korv::bench::PairedTimes times;
  for (auto _ : state) {
    auto before = p.ms(saves);
    if (!before || !p.hold(p.reply)) {
      state.SkipWithError("the saves alone, or the held reply, failed");
      return;
    }
    auto behind = p.ms(saves, 20s);
    if (!p.release(p.reply) || !behind) {
      state.SkipWithError("the saves did not answer while the chat reply was held: they waited for it");
      return;
    }
    auto after = p.ms(saves);
    if (!after) {
      state.SkipWithError("the saves alone failed");
      return;
    }
    times.add(*behind, (*before + *after) / 2);
    state.SetIterationTime(*behind / 1000.0);
  }
  times.report(state, SAVE_PAIRS, "behind_reply", "alone");
}

// The same counters for a settings save, a file save and a listing beside a
// streamed agent turn held by the Node program: long work, which holds
// nothing once its child has started. The goal: 1.1 at most.
void BM_SavesAndListingBesideAHeldStreamedTurn(benchmark::State& state) {
  auto& p = program();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const std::string batch = serial_saves_and_listing(p.home / "work" / "turn-saved.txt");
  p.ms(batch);
  if (!p.hold(p.turn) || !p.release(p.turn)) {
    state.SkipWithError("the streamed turn was not held");
    return;
  }
  korv::bench::PairedTimes times;
  for (auto _ : state) {
    auto before = p.ms(batch);
    if (!before || !p.hold(p.turn)) {
      state.SkipWithError("the calls alone, or the held turn, failed");
      return;
    }
    auto behind = p.ms(batch, 20s);
    if (!p.release(p.turn) || !behind) {
      state.SkipWithError("the calls did not answer while the turn was held: they waited for it");
      return;
    }
    auto after = p.ms(batch);
    if (!after) {
      state.SkipWithError("the calls alone failed");
      return;
    }
    times.add(*behind, (*before + *after) / 2);
    state.SetIterationTime(*behind / 1000.0);
  }
  times.report(state, SAVE_PAIRS, "beside_turn", "alone");
}

// The order's own cost, like for like and without a page: one body and
// answer registered with its store named (a read of the data folder) and
// with none, `calls` of one sent at once from this thread to the real
// dispatcher and task pool, the side that goes first alternating batch by
// batch. Bodies that wait run on the pool, so the calls are in flight
// together and every scan of the order meets all of them. The goal: within
// 5 % of each other.
void BM_OrderOwnCostInFlight(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  const auto body = [] { return korv::Json{{"clientOnly", false}, {"localWorkersAllowed", true}}; };
  korv::CommandTable table;
  table.sync_off_window("named", {}, body).reads(korv::Store::DataFolder);
  table.sync_off_window("unnamed", {}, body).touches_nothing();
  korv::test::FakeApp app;
  korv::dispatch::Dispatcher dispatcher(table, app);
  std::mutex m;
  std::condition_variable all_in;
  int answered = 0;
  const auto batch_ms = [&](const std::string& command) {
    {
      std::lock_guard lock(m);
      answered = 0;
    }
    const auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
      korv::IpcCall call;
      call.command = command;
      call.answer = [&](korv::Result<std::string>) {
        std::lock_guard lock(m);
        if (++answered == calls) all_in.notify_all();
      };
      dispatcher.dispatch(std::move(call));
    }
    std::unique_lock lock(m);
    all_in.wait(lock, [&] { return answered == calls; });
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  };
  batch_ms("named");
  batch_ms("unnamed");
  korv::bench::PairedTimes times;
  bool named_first = true;
  for (auto _ : state) {
    double named = 0, unnamed = 0;
    if (named_first) {
      named = batch_ms("named");
      unnamed = batch_ms("unnamed");
    } else {
      unnamed = batch_ms("unnamed");
      named = batch_ms("named");
    }
    named_first = !named_first;
    times.add(named, unnamed);
    state.SetIterationTime(named / 1000.0);
  }
  times.report(state, calls, "named", "unnamed");
}

BENCHMARK(BM_OrderOwnCostInFlight)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_HasPinBesideAHeldNodeCall)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SavesBesideAHeldChatReply)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SavesAndListingBesideAHeldStreamedTurn)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace order_bench
