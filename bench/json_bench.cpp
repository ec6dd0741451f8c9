// The strict reader on the Node reply envelope against nlohmann's parser on
// the same texts: a small reply (~200 bytes), 64 KiB and 1 MiB of payload.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"
#include "node/api_response.hpp"

namespace {

using Envelope = korv::node::ApiResponse<korv::Json>;

// One list entry as the Node program sends them: texts with escapes and
// non-ASCII, numbers of every kind, nesting.
std::string entry(std::size_t i) {
  return fmt::format(
      R"({{"id":"msg-{0:08d}","role":"{1}","content":"Line one of message {0}\nsecond line with \"quotes\", a tab\t and caf\u00e9 — ok","timestamp":{2},"score":{3}.25,"tags":["alpha","beta","gamma"],"meta":{{"tokens":{4},"model":"model-small","cached":false,"parent":null}}}})",
      i, i % 2 ? "assistant" : "user", 1700000000000 + i * 1000, i % 100, 100 + i % 900);
}

std::string reply_with_payload(std::size_t bytes) {
  std::string data = "[";
  // The size is tested before an entry is added, so the array ends up at or just past `bytes` by
  // at most one entry and its punctuation; the envelope around it is not counted.
  for (std::size_t i = 0; data.size() < bytes; ++i) {
    if (i) data += ',';
    data += entry(i);
  }
  data += ']';
  return R"({"success":true,"data":)" + data + R"(,"error":null})";
}

const std::string& small_reply() {
  static const std::string text =
      R"({"success":true,"data":{"id":"topic-42","name":"Quarterly planning","projectId":"p-7","createdAt":1700000000123,"pinned":false,"unread":3,"labels":["work","q3"]},"error":null})";
  return text;
}

const std::string& reply_64k() {
  // Built on the first call, which happens while the benchmark evaluates its arguments, so
  // generating the text stays outside the timed loop.
  static const std::string text = reply_with_payload(64 * 1024);
  return text;
}

const std::string& reply_1m() {
  static const std::string text = reply_with_payload(1024 * 1024);
  return text;
}

void strict_reader(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = korv::json::read<Envelope>(text);
    if (!r) state.SkipWithError(r.error().c_str());
    // Keeps the optimizer from dropping a result nobody reads. `r` is destroyed inside the
    // iteration, so freeing it is timed too, as with `doc` below.
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void nlohmann_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // Malformed text makes parse throw instead of returning an error, hence no result check here.
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_StrictEnvelope_Small(benchmark::State& s) { strict_reader(s, small_reply()); }
void BM_Nlohmann_Small(benchmark::State& s) { nlohmann_parse(s, small_reply()); }
void BM_StrictEnvelope_64KiB(benchmark::State& s) { strict_reader(s, reply_64k()); }
void BM_Nlohmann_64KiB(benchmark::State& s) { nlohmann_parse(s, reply_64k()); }
void BM_StrictEnvelope_1MiB(benchmark::State& s) { strict_reader(s, reply_1m()); }
void BM_Nlohmann_1MiB(benchmark::State& s) { nlohmann_parse(s, reply_1m()); }

BENCHMARK(BM_StrictEnvelope_Small);
BENCHMARK(BM_Nlohmann_Small);
BENCHMARK(BM_StrictEnvelope_64KiB);
BENCHMARK(BM_Nlohmann_64KiB);
BENCHMARK(BM_StrictEnvelope_1MiB);
BENCHMARK(BM_Nlohmann_1MiB);

}  // namespace
