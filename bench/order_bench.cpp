// What a body that waits costs the calls that share nothing with it: the
// answer time of `has_pin` (a quick read of the settings, on the window's
// thread) sent one after the other through the real program's page, alone
// and while a Node call (`list_projects`, which reads the chats) is held by
// the stand-in Node program. Both sides run in this process against one
// program, interleaved batch by batch so that drift hits both alike. The
// goal is a ratio of 1: the held body costs `has_pin` nothing. Needs a
// display and the built program (scripts/run-tests.sh --bench).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "paired_times.hpp"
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

struct Program {
  korv::test::TempDir home{"korv-bench-order"};
  korv::test::NodeStandIn node;
  fs::path go = home / "go";
  std::unique_ptr<korv::test::E2eApp> app;
  std::size_t held_calls = 0;
  std::string error;

  Program() {
    node.script("list-projects", {{"wait_for_file", go.string()},
                                  {"reply", {{"success", true}, {"data", Json::array()}}}});
    app = std::make_unique<korv::test::E2eApp>(
        korv::test::E2eOptions{.home = home.path(), .resource_dir = node.resource_dir()});
    if (!app->started()) error = app->started().error();
  }

  std::optional<double> ms(const std::string& script) {
    auto r = app->eval(script, 120s);
    if (!r || !r->is_number()) return std::nullopt;
    return r->get<double>();
  }

  // Sends list_projects without waiting and returns once the Node program
  // holds it.
  bool hold() {
    std::error_code ec;
    fs::remove(go, ec);
    auto sent = app->eval("window.__heldDone = false;"
                          "window.__KORV__.invoke('list_projects').finally(() => { window.__heldDone = true; });"
                          "return null;");
    if (!sent) return false;
    ++held_calls;
    return node.wait_for_records("list-projects", held_calls, 30s).size() >= held_calls;
  }

  // Lets the held call answer, and waits for its answer; false when it had
  // answered before it was let go (it was not beside the batch then).
  bool release() {
    auto early = app->eval("return window.__heldDone;");
    korv::test::write_file(go, "");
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
  if (!p.hold() || !p.release()) {
    state.SkipWithError("the Node call was not held");
    return;
  }
  korv::bench::PairedTimes times;
  for (auto _ : state) {
    // Alone both before the held call and after it, so that what the held
    // call leaves behind (its child's end) weighs on both sides alike.
    auto before = p.ms(SERIAL_HAS_PIN);
    if (!before || !p.hold()) {
      state.SkipWithError("has_pin alone, or the held call, failed");
      return;
    }
    auto behind = p.ms(SERIAL_HAS_PIN);
    if (!p.release() || !behind) {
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

BENCHMARK(BM_HasPinBesideAHeldNodeCall)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
}  // namespace order_bench
