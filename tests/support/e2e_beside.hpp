#pragma once
// One call sent while another is under way, both through the real page:
// whether the window answers beside a slow command. Sync calls keep their
// order, so a probe that shows the window's thread free is one that skips it
// (get_home_dir); a probe in the order waits for the slow call.
//
//   auto r = test::invoke_beside(app, {"fs_search", {{"root", "/proc"}, {"query", "x"}}},
//                                {"get_home_dir", {}});
//   (*r)["probe"]["ms"] < test::beside_limit_ms(*r), (*r)["probe"]["beforeSlow"], (*r)["slow"]["value"] or ["error"]
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "core/json.hpp"
#include "support/e2e_app.hpp"

namespace korv::test {

struct PageCall {
  std::string command;
  Json args = Json::object();
};

// Sends `slow`, then at once `probe`, five times one after the other, and
// waits for all. Each side is {"value": v} or {"error": text}, with "ms" from
// its sending to its answer: for the probe the fastest of the five (a
// blocked loop makes every one slow, a loaded machine only some), with
// "maxMs" and whether every probe answered before the slow call. The probe
// runs five times alone before, so the measured ones do not pay for a first
// call, and "aloneMs" is the fastest of those: the machine's load as the
// probe meets it.
inline Result<Json> invoke_beside(E2eApp& app, const PageCall& slow, const PageCall& probe,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  const auto call = [](const PageCall& c) {
    return "window.__KORV__.invoke(" + Json(c.command).dump() + ", " + c.args.dump() +
           ").then(v => ({value: v}), e => ({error: String(e)}))";
  };
  return app.eval("let aloneMs = Infinity;"
                  "for (let i = 0; i < 5; ++i) {"
                  "  const a0 = performance.now();"
                  "  await " + call(probe) + ";"
                  "  aloneMs = Math.min(aloneMs, performance.now() - a0);"
                  "}"
                  "let slowDone = false;"
                  "const progress = (window.__korvBeside = {probed: false, slowDone: false});"
                  "const s0 = performance.now();"
                  "const slow = " + call(slow) + ".then(r => {"
                  "  r.ms = performance.now() - s0; slowDone = progress.slowDone = true; return r; });"
                  "let probe = null, fastest = Infinity, slowest = 0, beforeSlow = true;"
                  "for (let i = 0; i < 5; ++i) {"
                  "  const p0 = performance.now();"
                  "  probe = await " + call(probe) + ";"
                  "  const ms = performance.now() - p0;"
                  "  fastest = Math.min(fastest, ms); slowest = Math.max(slowest, ms);"
                  "  beforeSlow = beforeSlow && !slowDone;"
                  "}"
                  "probe.ms = fastest; probe.maxMs = slowest; probe.beforeSlow = beforeSlow;"
                  "progress.probed = true;"
                  "return {probe, slow: await slow, aloneMs};",
                  timeout);
}

// invoke_beside for a slow call that waits for something the test holds
// (another copy's lock): `release` lets go of it once `slow_waits` says the
// program waits for it, every probe has answered and half a second more has
// passed (or after 20 s, when the probes do not answer). The answer gains
// "held": {"slowWaited": whether `slow_waits` ever said so,
// "pendingAtRelease": whether the slow call was still under way when
// released}: a call that went on without waiting has answered by then.
inline Result<Json> invoke_beside_held(E2eApp& app, const PageCall& slow, const PageCall& probe,
                                       const std::function<bool()>& slow_waits, const std::function<void()>& release,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  using namespace std::chrono_literals;
  auto running = std::async(std::launch::async, [&] { return invoke_beside(app, slow, probe, timeout); });
  const auto progress = [&] {
    auto p = app.eval("return window.__korvBeside || null;", 5s);
    return p && p->is_object() ? *p : Json();
  };
  bool waited = false, pending = false;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until && running.wait_for(20ms) != std::future_status::ready;) {
    if (!waited && !(waited = slow_waits())) continue;
    if (progress().value("probed", false)) {
      std::this_thread::sleep_for(500ms);
      pending = !progress().value("slowDone", true);
      break;
    }
  }
  release();
  auto r = running.get();
  if (r) (*r)["held"] = {{"slowWaited", waited}, {"pendingAtRelease", pending}};
  return r;
}

// The fastest of five round trips of a call that touches nothing, in
// milliseconds: the machine's load as the page meets it, for bounds that
// grow with it.
inline Result<double> alone_ms(E2eApp& app) {
  auto alone = app.eval("let alone = Infinity; for (let i = 0; i < 5; ++i) { const t0 = performance.now();"
                        " await window.__KORV__.invoke('get_home_dir'); alone = Math.min(alone, performance.now() - t0); }"
                        " return alone;");
  if (!alone) return fail(alone.error());
  return alone->get<double>();
}

// What the probe beside the slow call may take: 100 ms on an idle machine,
// and ten times more for each millisecond the probe alone took, so the bound
// grows with the load as the probe does (a window held by the slow call
// makes the probe wait for it whatever the load).
inline double beside_limit_ms(const Json& r) { return 100 + 10 * r["aloneMs"].get<double>(); }

}  // namespace korv::test
