// The IPC round trip of a no-op command through our layer (answered where the
// call arrives, with null or with a small object, and `get_home_dir` through the real command table and
// dispatcher, one call after the other and many in flight), against a bare
// WebKitGTK page whose handler answers the same message straight away with
// the raw reply handler (null, or for `get_home_dir` the same text); and 1 MiB of text saved and read back through the
// real document commands (`save_user_profile`, then `get_user_profile`)
// against one echo of the same text through the bare reply handler, and the
// same argument's way alone, to a command that does not exist; and 64
// large reads sent at once against the same reads one after the other. Both run
// in this process, interleaved batch by batch so that drift hits both alike,
// and both pages in one web process (the bare view is related to window
// "main"'s view): two web processes are scheduled apart, and on a busy
// machine that alone moved the ratio by a third either way. Each benchmark
// reports the two times per call and their ratio. Needs a display
// (scripts/run-tests.sh --bench).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "data/data_folder.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "paired_times.hpp"
#include "support/temp_dir.hpp"
#include "webview/application.hpp"
#include "webview/content_security_policy.hpp"
#include "workspace_pilot/runtime_mode.hpp"

namespace korv::data {
void register_commands(CommandTable&);
}
namespace korv::dispatch {
void register_commands(CommandTable&);
}
namespace korv::file_browser {
void register_commands(CommandTable&);
}

namespace {

using namespace std::chrono_literals;

// per batch, one after the other: the page's clock counts whole
// milliseconds, so a batch lasts long enough for it to resolve 1 %
constexpr int SERIAL_CALLS = 1000;
constexpr int PARALLEL_CALLS = 256;  // in flight at once
constexpr int PARALLEL_ROUNDS = 8;   // per batch

// An object answer of the size `runtime_mode_status` gives.
constexpr std::string_view OBJECT_ANSWER =
    R"({"accountScoped":false,"businessTaskTransferVersion":1,"clientOnly":false,"localWorkersAllowed":true})";

// A message of the same shape as ours, so both sides carry the same bytes.
const std::string MESSAGE_JS = "'0123456789abcdef0123456789abcdefjnoop\\n{}'";

std::string serial_script(const std::string& call) {
  return "const t = performance.now(); for (let i = 0; i < " + std::to_string(SERIAL_CALLS) + "; i++) await " + call +
         "; return performance.now() - t;";
}

std::string parallel_script(const std::string& call) {
  return "const t = performance.now(); for (let r = 0; r < " + std::to_string(PARALLEL_ROUNDS) +
         "; r++) { const all = []; for (let i = 0; i < " + std::to_string(PARALLEL_CALLS) + "; i++) all.push(" + call +
         "); await Promise.all(all); } return performance.now() - t;";
}

// 1 MiB of Markdown-like text with line breaks, quotes and a few characters
// outside ASCII, made in the page before any timing.
constexpr int LARGE_ROUNDS = 4;  // per batch
const std::string LARGE_TEXT_JS =
    "(() => { const line = '## Caf\\u00e9 \"Ma\\u00efs\" opening hours: 8\\u201318, closed on Sundays\\n';"
    " let s = ''; while (s.length < (1 << 20)) s += line; return s.slice(0, 1 << 20); })()";

std::string large_script(const std::string& round) {
  return "if (!window.__large) window.__large = " + LARGE_TEXT_JS +
         "; const big = window.__large; const t = performance.now(); for (let r = 0; r < " +
         std::to_string(LARGE_ROUNDS) + "; r++) { " + round + " } return performance.now() - t;";
}

struct Pages {
  korv::test::TempDir home{"korv-bench-home"};
  korv::data::ScopedHomeFolder scoped_home{home.path()};
  korv::CommandTable table;
  std::unique_ptr<korv::dispatch::Dispatcher> dispatcher;
  std::string packed;
  korv::assets::EmbeddedAsset index{};
  std::unique_ptr<korv::webview::Application> app;
  std::string home_text = home.path().string();
  std::string image_path;
  WebKitWebView* raw = nullptr;
  GtkWidget* raw_window = nullptr;
  bool raw_loaded = false;
  std::string error;

  Pages() {
    const std::string page = "<!doctype html><meta charset=utf-8><p>bench</p>";
    uLongf bound = compressBound(page.size());
    packed.resize(bound);
    compress2(reinterpret_cast<Bytef*>(packed.data()), &bound, reinterpret_cast<const Bytef*>(page.data()), page.size(),
              9);
    packed.resize(bound);
    index = {"index.html", reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), page.size(),
             static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(page.data()), page.size()))};

    korv::webview::AppConfig config;
    config.content_security_policy = korv::webview::content_security_policy();
    config.assets = std::span<const korv::assets::EmbeddedAsset>(&index, 1);
    config.persistent_page_data = false;
    app = std::make_unique<korv::webview::Application>(std::move(config));
    korv::data::register_commands(table);
    korv::dispatch::register_commands(table);
    korv::file_browser::register_commands(table);
    // The body and answer of `runtime_mode_status`, with its store named and
    // with none: what the order alone costs.
    table.sync("order_probe_named", {}, &korv::runtime_mode::status).reads(korv::Store::DataFolder);
    table.sync("order_probe_unnamed", {}, &korv::runtime_mode::status).touches_nothing();
    dispatcher = std::make_unique<korv::dispatch::Dispatcher>(table, *app);
    app->on_invoke([this](korv::IpcCall&& call) {
      if (call.command == "noop_object") {
        call.answer(std::string(OBJECT_ANSWER));
        return true;
      }
      if (call.command != "noop") return dispatcher->dispatch(std::move(call));
      call.answer(std::string("null"));
      return true;
    });
    app->answers_large([this](std::string_view command) {
      const korv::Command* found = table.find(command);
      return found && found->answers_large;
    });
    // A 3.5 MB image: its answer (over 4 MiB) is kept for the page to fetch.
    std::string image(3'500'000, '\0');
    for (std::size_t b = 0; b < image.size(); ++b) image[b] = static_cast<char>((b * 131) & 0xff);
    image_path = (home.path() / "image.png").string();
    korv::test::write_file(image_path, image);
    if (auto started = app->start(); !started) {
      error = started.error();
      return;
    }

    auto* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::raw",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer) -> gboolean {
                       JSCValue* null = jsc_value_new_null(jsc_value_get_context(value));
                       webkit_script_message_reply_return_value(reply, null);
                       g_object_unref(null);
                       return TRUE;
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "raw", nullptr);
    // The home folder's path, as `get_home_dir` answers it: a string answer
    // costs WebKit more than null, so the command is compared with this one.
    g_signal_connect(content, "script-message-with-reply-received::home",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       const std::string& text = static_cast<Pages*>(self)->home_text;
                       JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
                       webkit_script_message_reply_return_value(reply, answer);
                       g_object_unref(answer);
                       return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "home", nullptr);
    // The echo: the message's own value goes straight back.
    g_signal_connect(content, "script-message-with-reply-received::echo",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer) -> gboolean {
                       webkit_script_message_reply_return_value(reply, value);
                       return TRUE;
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
    WebKitWebView* main_view = view_of_main();
    if (!main_view) {
      error = "window main has no webview";
      return;
    }
    raw = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "related-view", main_view, nullptr));
    g_object_unref(content);
    g_signal_connect(raw, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                       if (e == WEBKIT_LOAD_FINISHED) static_cast<Pages*>(self)->raw_loaded = true;
                     }),
                     this);
    raw_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(raw_window), 800, 600);
    gtk_container_add(GTK_CONTAINER(raw_window), GTK_WIDGET(raw));
    gtk_widget_show_all(raw_window);
    webkit_web_view_load_html(raw, "<!doctype html><p>raw</p>", "http://127.0.0.1/");

    app->pump([this] { return app->loaded("main") && raw_loaded; }, 60s);
    if (!app->loaded("main") || !raw_loaded) error = "the pages did not load";
  }

  // The webview of window "main" (titled as the configuration says).
  static WebKitWebView* view_of_main() {
    const std::string title = korv::webview::WindowConfig{}.title;
    WebKitWebView* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l && !found; l = l->next) {
      auto* window = GTK_WINDOW(l->data);
      const char* t = gtk_window_get_title(window);
      if (!t || title != t) continue;
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
      if (child && GTK_IS_BIN(child)) child = gtk_bin_get_child(GTK_BIN(child));  // the overlay's own child
      if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(windows);
    return found;
  }

  // Milliseconds the page measured for the script, or nothing.
  std::optional<double> ours(const std::string& script) {
    std::optional<korv::Result<std::string>> result;
    app->evaluate("main", script, [&](korv::Result<std::string> r) { result = std::move(r); });
    app->pump([&] { return result.has_value(); }, 60s);
    if (!result || !*result) return std::nullopt;
    return std::strtod((*result)->c_str(), nullptr);
  }

  std::optional<double> bare(const std::string& script) {
    struct Wait {
      std::optional<double> ms;
      bool done = false;
    } wait;
    webkit_web_view_call_async_javascript_function(
        raw, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
          if (v) {
            w->ms = jsc_value_to_double(v);
            g_object_unref(v);
          }
          w->done = true;
        },
        &wait);
    app->pump([&] { return wait.done; }, 60s);
    return wait.ms;
  }
};

Pages& pages() {
  static Pages* p = new Pages();  // lives until the process ends, like the GTK loop
  return *p;
}

// Counters: the mean and the best batch of each side, per call, and their
// ratios. The best batch is the one least disturbed by other work on the
// machine; the mean is what a busy machine sees. ratio_median is the median
// of each pair's ratio (our batch against the bare batch right after it):
// a pair that other work on the machine disturbed moves it least.
void compare(benchmark::State& state, const std::string& ours_script, const std::string& raw_script, int calls) {
  auto& p = pages();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  // Warm both paths before measuring.
  p.ours(ours_script);
  p.bare(raw_script);
  korv::bench::PairedTimes times;
  for (auto _ : state) {
    auto o = p.ours(ours_script);
    auto r = p.bare(raw_script);
    if (!o || !r) {
      state.SkipWithError("an evaluation failed");
      return;
    }
    times.add(*o, *r);
    state.SetIterationTime(*o / 1000.0);
  }
  times.report(state, calls, "ours", "raw");
}

// One command of ours against one bare handler, answered one call after the
// other or many in flight.
void small_calls(benchmark::State& state, const std::string& command, const std::string& handler, bool serial) {
  const std::string ours = "window.__KORV__.invoke('" + command + "')";
  const std::string bare = "window.webkit.messageHandlers." + handler + ".postMessage(" + MESSAGE_JS + ")";
  if (serial) compare(state, serial_script(ours), serial_script(bare), SERIAL_CALLS);
  else compare(state, parallel_script(ours), parallel_script(bare), PARALLEL_CALLS * PARALLEL_ROUNDS);
}

void BM_IpcSerial(benchmark::State& state) { small_calls(state, "noop", "raw", true); }
void BM_IpcParallel(benchmark::State& state) { small_calls(state, "noop", "raw", false); }
// A real command with nothing to do (`get_home_dir`) through the command
// table and the dispatcher, as the page calls it, against a bare handler
// that answers the same text.
void BM_IpcSerialCommand(benchmark::State& state) { small_calls(state, "get_home_dir", "home", true); }
void BM_IpcParallelCommand(benchmark::State& state) { small_calls(state, "get_home_dir", "home", false); }
// A quick command that reads a store (`runtime_mode_status`: an object
// answer, a body that reads the data folder) against a bare handler that
// answers a string: the body, the object's road and the order together.
// (`get_home_dir` takes its place in the order too, touching nothing.)
void BM_IpcSerialOrderedCommand(benchmark::State& state) { small_calls(state, "runtime_mode_status", "home", true); }
void BM_IpcParallelOrderedCommand(benchmark::State& state) {
  small_calls(state, "runtime_mode_status", "home", false);
}

// Two scripts through our page, batch by batch, the side that goes first
// alternating: `first`'s times against `second`'s.
void compare_ours(benchmark::State& state, const std::string& first, const std::string& second, int calls,
                  const std::string& first_name, const std::string& second_name) {
  auto& p = pages();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  p.ours(first);
  p.ours(second);
  korv::bench::PairedTimes times;
  bool first_first = true;
  for (auto _ : state) {
    std::optional<double> a, b;
    if (first_first) {
      a = p.ours(first);
      b = p.ours(second);
    } else {
      b = p.ours(second);
      a = p.ours(first);
    }
    first_first = !first_first;
    if (!a || !b) {
      state.SkipWithError("an evaluation failed");
      return;
    }
    times.add(*a, *b);
    state.SetIterationTime(*a / 1000.0);
  }
  times.report(state, calls, first_name, second_name);
}

// The order alone, like for like: one body and answer registered with its
// store named (`order_probe_named`) and with none (`order_probe_unnamed`),
// both through our page, `calls` in flight at once, the side that goes first
// alternating batch by batch. The goal: within 5 % of each other.
void BM_IpcOrderLikeForLike(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  const int rounds = std::max(1, 2000 / in_flight);
  const auto script = [&](const std::string& command) {
    return "const t = performance.now(); for (let r = 0; r < " + std::to_string(rounds) +
           "; r++) { const all = []; for (let i = 0; i < " + std::to_string(in_flight) +
           "; i++) all.push(window.__KORV__.invoke('" + command + "')); await Promise.all(all); }"
           " return performance.now() - t;";
  };
  compare_ours(state, script("order_probe_named"), script("order_probe_unnamed"), in_flight * rounds, "named",
               "unnamed");
}

// An object answered where the call arrives, against a bare handler that
// answers a plain string: what an object answer's road costs beyond a
// string's (the page parses the object's JSON text).
void BM_IpcSerialObject(benchmark::State& state) { small_calls(state, "noop_object", "home", true); }
void BM_IpcParallelObject(benchmark::State& state) { small_calls(state, "noop_object", "home", false); }

// Saved and read back through our commands, against one bare echo.
void BM_IpcLargePayload(benchmark::State& state) {
  compare(state,
          large_script("await window.__KORV__.invoke('save_user_profile', { content: big });"
                       " const back = await window.__KORV__.invoke('get_user_profile');"
                       " if (back !== big) throw new Error('the profile came back changed');"),
          large_script("const back = await window.webkit.messageHandlers.echo.postMessage(big);"
                       " if (back !== big) throw new Error('the echo came back changed');"),
          LARGE_ROUNDS);
}

// What the argument's way alone costs: the same argument sent to a command
// that does not exist, refused only once its whole POST has been read (the
// page's JSON text of it, the place kept, WebKit's carrying, the read),
// against the same echo. The save's road cannot cost less than this.
void BM_IpcLargeUploadAlone(benchmark::State& state) {
  compare(state,
          large_script("const refused = await window.__KORV__.invoke('no_such_command', { content: big })"
                       ".then(() => 'answered', (e) => e);"
                       " if (refused !== 'Command no_such_command not found') throw new Error(String(refused));"),
          large_script("const back = await window.webkit.messageHandlers.echo.postMessage(big);"
                       " if (back !== big) throw new Error('the echo came back changed');"),
          LARGE_ROUNDS);
}

// Large answers, the page fetching each: 64 reads of a 3.5 MB image sent at
// once against the same 64 sent one after the other, the side that goes
// first alternating batch by batch. Under 1 the reads at once take less
// time than one read alone, 64 times over.
void BM_IpcLargeReadsAtOnce(benchmark::State& state) {
  constexpr int kReads = 64;
  const std::string read = "window.__KORV__.invoke('fs_read_image_data_url', {path: " + korv::Json(pages().image_path).dump() +
                           "}).then((v) => { if (v.length < 4000000) throw new Error('a short answer'); })";
  const std::string at_once = "const t = performance.now(); const all = []; for (let i = 0; i < " +
                              std::to_string(kReads) + "; i++) all.push(" + read +
                              "); await Promise.all(all); return performance.now() - t;";
  const std::string one_by_one = "const t = performance.now(); for (let i = 0; i < " + std::to_string(kReads) +
                                 "; i++) await " + read + "; return performance.now() - t;";
  compare_ours(state, at_once, one_by_one, kReads, "at_once", "one_by_one");
}

BENCHMARK(BM_IpcSerial)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_IpcParallel)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_IpcSerialCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_IpcParallelCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_IpcSerialOrderedCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_IpcParallelOrderedCommand)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_IpcOrderLikeForLike)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_IpcSerialObject)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_IpcParallelObject)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_IpcLargePayload)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_IpcLargeUploadAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_IpcLargeReadsAtOnce)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
