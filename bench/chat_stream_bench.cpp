// A streamed agent turn that floods the page with tokens: the stand-in Node
// program writes 100,000 small "token" lines as fast as it can, and the
// native relay (stream reader, events, the webview layer's delivery) hands
// each to a listener in the page. Against it, the same child's lines handed
// to a bare WebKitGTK page through webkit_web_view_evaluate_javascript alone:
// once batched per main-loop turn as the relay does, once one evaluation per
// line. Every token carries the CLOCK_MONOTONIC time of its write; each page
// learns the offset of its own clock to CLOCK_MONOTONIC (the closest of many
// round trips), so it measures the time from the child's write to its handler.
//
//   xvfb-run korv_bench --benchmark_filter=ChatStream
//
// Counters: tokens per second of each road, the relay's share of the bare
// batched rate, and the median and 99th percentile write-to-handler times.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <zlib.h>

#include <time.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/process.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "node/node_location.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "webview/application.hpp"
#include "webview/content_security_policy.hpp"

namespace korv::chat {
void register_commands(CommandTable&);
}

namespace {

using namespace std::chrono_literals;
using korv::Json;

// The count serves three places that must agree: the child's script, the length the page waits
// for, and the check that a run delivered everything.
constexpr int TOKENS = 100'000;
constexpr int WARM_UP_TOKENS = 2'000;
// A second, paced run (one token every 2 ms) shows the relay's own delay
// when the page keeps up.
constexpr int PACED_TOKENS = 1'000;
constexpr const char* METHOD = "send-agent-message-stream";

// The page side, the same for both roads: window.__tok(content) per token.
const std::string PAGE_SCRIPT = R"JS(
window.__offset = 0;
window.__reset = (n) => { window.__stats = { n: 0, want: n, lat: new Float64Array(n), first: 0, last: 0 }; };
window.__tok = (content) => {
  const now = performance.now() + window.__offset;
  const s = window.__stats;
  const stamp = +content.slice(content.indexOf(' ') + 1);
  if (s.n === 0) s.first = stamp;
  s.lat[s.n++] = now - stamp;
  s.last = now;
};
window.__summary = () => {
  const s = window.__stats;
  const lat = Array.from(s.lat.subarray(0, s.n)).sort((a, b) => a - b);
  return { n: s.n, ms: s.last - s.first, median: lat[Math.floor(lat.length / 2)] || 0,
           p99: lat[Math.floor(lat.length * 0.99)] || 0 };
};
window.__b = (lines) => { for (const l of lines) window.__tok(l.content); };
window.__b1 = (l) => window.__tok(l.content);
)JS";

// What a page reports of one run. `ms` reaches from the write stamp of the first token to the
// handler time of the last, so it includes the delivery of the final token and not the child's
// start-up.
struct Summary {
  int n = 0;
  double ms = 0, median = 0, p99 = 0;
  // 100,000 tokens in 2,000 ms give 50,000 per second. An empty summary, with `ms` at 0, gives 0
  // instead of dividing by zero.
  double rate() const { return ms > 0 ? n / (ms / 1000.0) : 0; }
};

// Seconds and nanoseconds joined into milliseconds: 12 s and 345,000,000 ns become 12,345 ms. It
// reads the clock that the token stamps are taken from, which is what makes the page's offset
// comparable with them.
double monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Sets window.__offset so that performance.now() + __offset is
// CLOCK_MONOTONIC in ms: the midpoint of the shortest of 50 round trips.
template <class Eval>
bool calibrate(Eval&& eval) {
  double best_rtt = 1e300, offset = 0;
  for (int i = 0; i < 50; ++i) {
    const double before = monotonic_ms();
    auto page = eval("return performance.now();");
    const double after = monotonic_ms();
    // One failed evaluation ends the calibration, since without an offset every latency of that
    // page would be meaningless.
    if (!page) return false;
    const double rtt = after - before;
    if (rtt < best_rtt) {
      best_rtt = rtt;
      // The page's reading is taken to lie halfway through the trip. With 1,000 before, 1,004
      // after and a page clock of 300, the offset is 1,002 - 300 = 702 ms, wrong by at most half
      // the trip, here 2 ms; hence the shortest trip is the one kept.
      offset = (before + after) / 2 - std::strtod(page->c_str(), nullptr);
    }
  }
  std::fprintf(stderr, "[chat-stream] clock offset %.3f ms, shortest round trip %.3f ms\n", offset, best_rtt);
  char js[96];
  std::snprintf(js, sizeof js, "window.__offset = %.6f; return null;", offset);
  return eval(js).has_value();
}

// Text that is not a JSON object gives a summary of zeros, whose count of 0 then fails the
// caller's comparison with the expected number of tokens.
Summary read_summary(const std::string& json_text) {
  Summary s;
  auto v = korv::json::parse(json_text);
  if (!v || !v->is_object()) return s;
  s.n = v->value("n", 0);
  s.ms = v->value("ms", 0.0);
  s.median = v->value("median", 0.0);
  s.p99 = v->value("p99", 0.0);
  return s;
}

// Both roads side by side: the application with its dispatcher, and a bare web view in a window of
// its own. The constructor reports failure through `error`, which must be found empty before any
// method is called.
struct Bench {
  korv::test::NodeStandIn& node = korv::test::NodeStandIn::shared();
  // The compressed page that `index` points into, so it must not be resized or reassigned once
  // `index` is filled.
  std::string packed;
  korv::assets::EmbeddedAsset index{};
  korv::CommandTable table;
  std::unique_ptr<korv::webview::Application> app;
  std::unique_ptr<korv::dispatch::Dispatcher> dispatcher;
  WebKitWebView* bare = nullptr;
  bool bare_loaded = false;
  std::string error;

  Bench() {
    ::setenv("STANDIN_SCRIPT_ONCE", "1", 1);
    Json script = node.current_script();
    script["record"] = false;
    // The message text picks the variant: "warm" asks for 2,000 tokens, "paced" for 1,000 with 2
    // ms between them, and "flood", which has no entry of its own, relies on the method's 100,000.
    script["methods"][METHOD] = {{"tokens", TOKENS}, {"stamp", true}, {"by_message", {{"warm", {{"tokens", WARM_UP_TOKENS}}}, {"paced", {{"tokens", PACED_TOKENS}, {"interval_ms", 2}}}}}};
    node.set_script(script);

    const std::string page = "<!doctype html><meta charset=utf-8><p>relay</p>";
    // compressBound gives the largest size the result can have; compress2 then overwrites `bound`
    // with the size really used.
    uLongf bound = compressBound(page.size());
    packed.resize(bound);
    compress2(reinterpret_cast<Bytef*>(packed.data()), &bound, reinterpret_cast<const Bytef*>(page.data()), page.size(),
              9);
    // Cut to the real length before `index` takes the pointer and size, as a later resize could
    // move the bytes.
    packed.resize(bound);
    index = {"index.html", reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), page.size(),
             static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(page.data()), page.size()))};

    korv::chat::register_commands(table);
    korv::webview::AppConfig config;
    config.content_security_policy = korv::webview::content_security_policy();
    config.assets = std::span<const korv::assets::EmbeddedAsset>(&index, 1);
    config.persistent_page_data = false;
    app = std::make_unique<korv::webview::Application>(std::move(config));
    dispatcher = std::make_unique<korv::dispatch::Dispatcher>(table, *app);
    // The handler keeps `this`, which stays valid because the one Bench is never deleted.
    app->on_invoke([this](korv::IpcCall&& call) { return dispatcher->dispatch(std::move(call)); });
    if (auto started = app->start(); !started) {
      error = started.error();
      return;
    }

    bare = WEBKIT_WEB_VIEW(webkit_web_view_new());
    // Connected before the load begins, so that its end cannot be missed.
    g_signal_connect(bare, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                       if (e == WEBKIT_LOAD_FINISHED) static_cast<Bench*>(self)->bare_loaded = true;
                     }),
                     this);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bare));
    gtk_widget_show_all(window);
    webkit_web_view_load_html(bare, "<!doctype html><p>bare</p>", "http://127.0.0.1/");

    app->pump([this] { return app->loaded("main") && bare_loaded; }, 60s);
    // The wait ends either with both pages loaded or with the time used up, so the condition is
    // tested again to tell which.
    if (!app->loaded("main") || !bare_loaded) {
      error = "the pages did not load";
      return;
    }
    // The page script sets __offset to 0, so it has to run before the calibration; run afterwards,
    // it would wipe the offset out.
    if (!relay_eval(PAGE_SCRIPT + "return null;") || !bare_eval(PAGE_SCRIPT + "return null;"))
      error = "the page scripts did not load";
    else if (!calibrate([this](const std::string& js) { return relay_eval(js); }) ||
             !calibrate([this](const std::string& js) { return bare_eval(js); }))
      error = "the page clocks could not be calibrated";
  }

  std::optional<std::string> relay_eval(const std::string& body) {
    // Two layers: the outer one is empty until the callback has run, the inner one tells whether
    // the script succeeded. Both failures come back as nullopt.
    std::optional<korv::Result<std::string>> result;
    app->evaluate("main", body, [&](korv::Result<std::string> r) { result = std::move(r); });
    app->pump([&] { return result.has_value(); }, 300s);
    if (!result || !*result) return std::nullopt;
    return **result;
  }

  std::optional<std::string> bare_eval(const std::string& body) {
    struct Wait {
      std::optional<std::string> text;
      bool done = false;
    } wait;
    // The body runs as an async function whose value is turned into JSON text, the form
    // relay_eval's callers expect too, so calibrate and read_summary work on either page.
    const std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
    webkit_web_view_call_async_javascript_function(
        bare, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          // A script that threw gives null here. `done` is still set below, so the wait ends at
          // once with no text instead of running to its limit.
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
          if (v) {
            char* s = jsc_value_to_string(v);
            w->text = s;
            g_free(s);
            g_object_unref(v);
          }
          w->done = true;
        },
        &wait);
    app->pump([&] { return wait.done; }, 300s);
    return wait.text;
  }

  // The relay: the page starts the turn through the IPC and listens.
  std::optional<Summary> relay(int tokens, const std::string& message) {
    // The order matters: the statistics are reset first, then the listener is set, then the turn
    // starts, so no early token is lost. The loop after the call waits for events still on their
    // way, and `finally` removes the listener, which would otherwise count the next run's tokens
    // twice. The message is pasted into a quoted literal, so it must hold no quote or backslash.
    auto text = relay_eval("window.__reset(" + std::to_string(tokens) +
                           "); const stop = window.__KORV__.listen('agent-stream-token', (m) => "
                           "window.__tok(m.payload.content)); try { await window.__KORV__.invoke("
                           "'send_agent_message_stream', {projectId: 'p', topicId: 't', message: '" +
                           message +
                           "'}); while (window.__stats.n < window.__stats.want) await new Promise((r) => "
                           "setTimeout(r, 1)); } finally { stop(); } return window.__summary();");
    if (!text) return std::nullopt;
    return read_summary(*text);
  }

  // The same child read by a thread; its lines go to the bare page, batched
  // per main-loop turn or one evaluation each.
  std::optional<Summary> bare_run(int tokens, const std::string& message, bool batched) {
    // The reset is completed before the child is spawned, so its first token already meets fresh
    // statistics.
    if (!bare_eval("window.__reset(" + std::to_string(tokens) + "); return null;")) return std::nullopt;
    auto location = korv::node::resolve_node_and_api();
    if (!location) return std::nullopt;
    korv::process::SpawnOptions o;
    o.program = location->runtime;
    // The same project, topic and message as the relay's call passes.
    o.args = {location->program, METHOD, "p", "t", message, "", "", ""};
    o.stdin_mode = korv::process::Stdio::Pipe;
    auto child = korv::process::spawn(o);
    if (!child) return std::nullopt;

    // Shared by the reader thread and the main-context callbacks. `view` and `batched` are set
    // before the thread starts and only read after; `pending` and `scheduled` change only under
    // the mutex.
    struct Relay {
      WebKitWebView* view;
      bool batched;
      std::mutex mutex;
      std::vector<std::string> pending;
      bool scheduled = false;
    };
    // Held by shared pointer, because each queued callback keeps its own reference and does not
    // depend on this function's locals.
    auto relay = std::make_shared<Relay>();
    relay->view = bare;
    relay->batched = batched;
    std::thread reader([relay, fd = (*child)->take_stdout()]() mutable {
      korv::process::LineReader lines(std::move(fd));
      for (;;) {
        auto line = lines.next_line();
        // A read error and the end of the child's output both end the thread.
        if (!line || !*line) break;
        // Other kinds of line are passed over. The test relies on `type` being the first key,
        // written without spaces.
        if ((*line)->rfind("{\"type\":\"token\"", 0) != 0) continue;
        if (!relay->batched) {
          // The line is itself a JSON object, so it can stand as the call's argument without
          // quoting. The callback receives a single pointer, so the pair goes on the heap and the
          // callback's unique_ptr frees it.
          auto* own = new std::pair<std::shared_ptr<Relay>, std::string>(relay, "window.__b1(" + **line + ")");
          g_main_context_invoke(nullptr, +[](gpointer p) -> gboolean {
            std::unique_ptr<std::pair<std::shared_ptr<Relay>, std::string>> job(
                static_cast<std::pair<std::shared_ptr<Relay>, std::string>*>(p));
            webkit_web_view_evaluate_javascript(job->first->view, job->second.data(),
                                                static_cast<gssize>(job->second.size()), nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
            return G_SOURCE_REMOVE;
          }, own);
          continue;
        }
        bool schedule = false;
        {
          // The lock ends with this block, before the callback is handed over, because the
          // callback takes the same mutex.
          std::lock_guard lock(relay->mutex);
          relay->pending.push_back(std::move(**line));
          // Only the line that finds the flag unset schedules a callback. If three lines arrive
          // before it runs, the first schedules and the other two merely join `pending`, so one
          // evaluation carries all three.
          schedule = !std::exchange(relay->scheduled, true);
        }
        if (!schedule) continue;
        auto* own = new std::shared_ptr<Relay>(relay);
        g_main_context_invoke(nullptr, +[](gpointer p) -> gboolean {
          std::unique_ptr<std::shared_ptr<Relay>> r(static_cast<std::shared_ptr<Relay>*>(p));
          std::vector<std::string> batch;
          {
            // The lines are taken and the flag cleared under one lock: a line that comes later
            // finds the flag unset and schedules the next batch. Done apart, a line could be left
            // in `pending` with no callback to deliver it.
            std::lock_guard lock((*r)->mutex);
            batch.swap((*r)->pending);
            (*r)->scheduled = false;
          }
          // Built outside the lock, so the reader can go on adding lines meanwhile. Two lines give
          // window.__b([{...},{...}]).
          std::string script = "window.__b([";
          for (std::size_t i = 0; i < batch.size(); ++i) {
            if (i) script += ',';
            script += batch[i];
          }
          script += "])";
          webkit_web_view_evaluate_javascript((*r)->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
          return G_SOURCE_REMOVE;
        }, own);
      }
    });
    // While this waits, bare_eval keeps the main loop turning, which the queued callbacks need;
    // the page's 1 ms timeouts leave it free to run them.
    auto text = bare_eval("while (window.__stats.n < window.__stats.want) await new Promise((r) => setTimeout(r, 1)); "
                          "return window.__summary();");
    // Joined before the result is looked at, because returning with a joinable std::thread would
    // terminate the process.
    reader.join();
    (void)(*child)->wait();
    if (!text) return std::nullopt;
    return read_summary(*text);
  }
};

// Built on the first call, so a run that filters this benchmark out opens no page.
Bench& bench() {
  static Bench* b = new Bench();  // lives until the process ends, like the GTK loop
  return *b;
}

// Runs each road once at full speed and the two batched ones again at a steady pace, then derives
// the counters from the pages' own summaries.
void BM_ChatStream(benchmark::State& state) {
  auto& b = bench();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  // Warm both roads (page code, child start-up) before the one measured run.
  b.relay(WARM_UP_TOKENS, "warm");
  // The warm-up results are dropped; a road that does not work fails again in the measured run,
  // where it is reported.
  b.bare_run(WARM_UP_TOKENS, "warm", true);
  // Declared outside the loop because the counters read them after it ends.
  std::optional<Summary> relay, bare, bare_each, relay_paced, bare_paced;
  for (auto _ : state) {
    bare = b.bare_run(TOKENS, "flood", true);
    relay = b.relay(TOKENS, "flood");
    bare_each = b.bare_run(TOKENS, "flood", false);
    relay_paced = b.relay(PACED_TOKENS, "paced");
    bare_paced = b.bare_run(PACED_TOKENS, "paced", true);
    // An empty result means a failed or timed-out evaluation, a different count a run that cannot
    // be compared; the counters below dereference all five.
    if (!relay || !bare || !bare_each || relay->n != TOKENS || bare->n != TOKENS || bare_each->n != TOKENS ||
        !relay_paced || !bare_paced || relay_paced->n != PACED_TOKENS || bare_paced->n != PACED_TOKENS) {
      state.SkipWithError("a run did not deliver every token");
      return;
    }
    // The relay's flood alone is the benchmark's reported time, in seconds: 2,500 ms become 2.5.
    // The other runs appear only as counters.
    state.SetIterationTime(relay->ms / 1000.0);
  }
  state.counters["relay_tokens_per_s"] = relay->rate();
  state.counters["bare_batched_tokens_per_s"] = bare->rate();
  state.counters["bare_each_tokens_per_s"] = bare_each->rate();
  // A relay at 40,000 per second against 50,000 on the bare page gives 0.8; over 1 the relay is
  // the faster.
  state.counters["relay_share_of_bare_batched"] = relay->rate() / bare->rate();
  state.counters["relay_share_of_bare_each"] = relay->rate() / bare_each->rate();
  state.counters["relay_median_ms"] = relay->median;
  state.counters["relay_p99_ms"] = relay->p99;
  state.counters["bare_batched_median_ms"] = bare->median;
  state.counters["bare_each_median_ms"] = bare_each->median;
  state.counters["paced_relay_median_ms"] = relay_paced->median;
  state.counters["paced_relay_p99_ms"] = relay_paced->p99;
  state.counters["paced_bare_median_ms"] = bare_paced->median;
}

// Manual time makes the library use the value given to SetIterationTime, and the fixed single
// iteration keeps it from repeating the floods to fill its minimum time.
BENCHMARK(BM_ChatStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
