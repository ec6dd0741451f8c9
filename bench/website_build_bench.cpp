// The website build of a large generated template (500 pages of 64 KiB, each
// with partials, nested sections and 50 tokens, plus text and binary assets)
// against `cp -r` of the same template folder into a fresh folder: the
// build reads, renders and writes every file that the copy only copies.
//
//   korv_bench --benchmark_filter=WebsiteBuild
//
// Counters: the build's and the copy's milliseconds per run and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "core/process.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "website/website_build.hpp"

namespace {

namespace fs = std::filesystem;
using korv::Json;

constexpr int PAGES = 500;
constexpr std::size_t PAGE_BYTES = 64 * 1024;
constexpr int TEMPLATE_TOKENS = 50;
constexpr int TEXT_ASSETS = 20;
constexpr int BINARY_ASSETS = 20;

std::string token(int i) { return "TOKEN_" + std::to_string(i); }

// One page: a header partial, then blocks of prose with sections and tokens
// until it is 64 KiB.
std::string page(int n) {
  std::string text = "{{>header}}\n<main id=\"p" + std::to_string(n) + "\">\n";
  int block = 0;
  while (text.size() < PAGE_BYTES - 200) {
    int t = block % TEMPLATE_TOKENS;
    text += "<section>{{#SHOW_OFFERS}}<h2>{{" + token(t) + "}}</h2>{{^HIDE}}<p>{{" + token((t + 7) % TEMPLATE_TOKENS) +
            "|default:Fresh every day}}</p>{{/HIDE}}{{/SHOW_OFFERS}}\n<p>";
    text += std::string(900, 'x');
    text += " <a href=\"/q?{{" + token((t + 3) % TEMPLATE_TOKENS) + "|url:our place}}\">more</a></p></section>\n";
    ++block;
  }
  return text + "{{>footer}}\n</main>\n";
}

// The template goes into the process's resource folder, which is set once
// per process: the Node stand-in's, which the Node and chat benchmarks use
// too, whichever runs first.
const fs::path& generated_templates() {
  static const fs::path base = [] {
    fs::path dir = korv::test::NodeStandIn::shared().resource_dir() / "website-templates" / "big";
    fs::remove_all(dir);
    Json manifest = {{"pages", Json::array()}, {"assets", Json::array()}};
    korv::test::write_file(dir / "_partials" / "header.html", "<header>{{TOKEN_0}} {{>nav}}</header>");
    korv::test::write_file(dir / "_partials" / "nav.html", "<nav>{{#TOKEN_1}}<a>{{TOKEN_1}}</a>{{/TOKEN_1}}</nav>");
    korv::test::write_file(dir / "_partials" / "footer.html", "<footer>&copy; {{YEAR}} {{TOKEN_2}}</footer>");
    for (int i = 0; i < PAGES; ++i) {
      std::string name = "page" + std::to_string(i) + ".html";
      korv::test::write_file(dir / name, page(i));
      manifest["pages"].push_back({{"file", name}});
    }
    for (int i = 0; i < TEXT_ASSETS; ++i) {
      std::string name = "style" + std::to_string(i) + ".css";
      korv::test::write_file(dir / name, "body{color:{{TOKEN_3|default:#333}}}\n" + std::string(16 * 1024, ' '));
      manifest["assets"].push_back(name);
    }
    for (int i = 0; i < BINARY_ASSETS; ++i) {
      std::string name = "image" + std::to_string(i) + ".png";
      std::string bytes(64 * 1024, '\0');
      for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 131 + i) & 0xff);
      korv::test::write_file(dir / name, bytes);
      manifest["assets"].push_back(name);
    }
    korv::test::write_file(dir / "favicon.ico", std::string(4096, '\x01'));
    korv::test::write_file(dir / "booking-widget.js", "window.booking={};\n");
    korv::test::write_file(dir / "manifest.json", manifest.dump());
    return dir;
  }();
  return base;
}

void WebsiteBuildAgainstCopy(benchmark::State& state) {
  const fs::path& source = generated_templates();
  korv::test::TempDir out_root("korv-bench-site");
  korv::website::TokenMap tokens = {{"SHOW_OFFERS", "1"}};
  for (int i = 0; i < TEMPLATE_TOKENS; ++i) tokens[token(i)] = i % 5 == 0 ? "" : "Value number " + std::to_string(i);

  double build_s = 0, copy_s = 0;
  int run = 0;
  for (auto _ : state) {
    fs::path copy_to = out_root.path() / ("copy" + std::to_string(run));
    fs::path build_to = out_root.path() / ("site" + std::to_string(run));
    ++run;
    auto t0 = std::chrono::steady_clock::now();
    auto copied = korv::process::run({.program = "cp", .args = {"-r", source.string(), copy_to.string()}});
    auto t1 = std::chrono::steady_clock::now();
    auto built = korv::website::website_build({"big", build_to.string(), tokens});
    auto t2 = std::chrono::steady_clock::now();
    if (!copied || !copied->status.success()) {
      state.SkipWithError("cp -r failed");
      return;
    }
    if (!built || built->files_written.size() != PAGES + TEXT_ASSETS + BINARY_ASSETS + 1) {
      const std::string why = built ? std::to_string(built->files_written.size()) + " files written" : built.error();
      state.SkipWithError(("the build failed: " + why).c_str());
      return;
    }
    copy_s += std::chrono::duration<double>(t1 - t0).count();
    build_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    state.PauseTiming();
    fs::remove_all(copy_to);
    fs::remove_all(build_to);
    state.ResumeTiming();
  }
  state.counters["build_ms"] = build_s * 1000 / run;
  state.counters["copy_ms"] = copy_s * 1000 / run;
  state.counters["build_per_copy"] = build_s / copy_s;
}
BENCHMARK(WebsiteBuildAgainstCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
