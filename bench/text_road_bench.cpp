// The steps a large text takes between a file and the page, on 1 MiB of
// Markdown-like prose (line breaks, quotes and a few characters beyond ASCII
// on every line): the UTF-8 check of a read, the string argument's read from
// its JSON text, the JSON writer, and the pure ASCII JSON text the page is
// sent. A plain copy of the same bytes (BM_TextCopy), run by the same
// program, is the least any step can cost.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "core/json.hpp"
#include "core/utf8_text.hpp"
#include "webview/ascii_json.hpp"

namespace {

const std::string& prose() {
  static const std::string text = [] {
    const std::string line = "## Caf\u00e9 \"Ma\u00efs\" opening hours: 8\u201318, closed on Sundays\n";
    std::string s;
    while (s.size() < (std::size_t{1} << 20)) s += line;
    s.resize(std::size_t{1} << 20);
    while (!korv::utf8::is_valid_utf8(s)) s.pop_back();  // no character cut in two
    return s;
  }();
  return text;
}

const std::string& prose_json() {
  static const std::string text = korv::json::write(prose());
  return text;
}

void bytes_per_second(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * prose().size()));
}

void BM_TextCopy(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy(prose());
    benchmark::DoNotOptimize(copy.data());
  }
  bytes_per_second(state);
}

void BM_TextUtf8Check(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(korv::utf8::is_valid_utf8(prose()));
  bytes_per_second(state);
}

void BM_TextJsonWrite(benchmark::State& state) {
  for (auto _ : state) {
    auto json = korv::json::write(prose());
    benchmark::DoNotOptimize(json.data());
  }
  bytes_per_second(state);
}

void BM_TextJsonRead(benchmark::State& state) {
  for (auto _ : state) {
    auto text = korv::json::read<std::string>(prose_json(), korv::json::ReadOptions{.positions = false});
    benchmark::DoNotOptimize(text->data());
  }
  bytes_per_second(state);
}

void BM_TextAsciiJson(benchmark::State& state) {
  for (auto _ : state) {
    auto ascii = korv::webview::ascii_json_string(prose());
    benchmark::DoNotOptimize(ascii->text.data());
  }
  bytes_per_second(state);
}

BENCHMARK(BM_TextCopy);
BENCHMARK(BM_TextUtf8Check);
BENCHMARK(BM_TextJsonRead);
BENCHMARK(BM_TextJsonWrite);
BENCHMARK(BM_TextAsciiJson);

}  // namespace
