// Fuzz entry point of the template engine (the libFuzzer / AFL++ calling
// convention): the input is a template text rendered with a fixed token map
// and a fixed partials folder that includes itself. The engine must return,
// keep its output bounded, and give back a text without "{{" unchanged.
// The tests below replay the committed corpus (fuzz_corpus/template_render)
// and a bounded run of generated inputs through the same entry point.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"
#include "website/template_engine.hpp"
#include "support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using korv::website::TokenMap;

const fs::path& partials_folder() {
  static const korv::test::TempDir dir("korv-template-fuzz");
  static const bool written = [] {
    korv::test::write_file(dir.path() / "_partials" / "a.html", "<{{>a}}{{#A}}a{{/A}}>");
    korv::test::write_file(dir.path() / "_partials" / "b.html", "{{>a}}{{>b}}{{>b}}{{T}}");
    korv::test::write_file(dir.path() / "_partials" / "bad.html", "\xff{{>bad}}");
    return true;
  }();
  (void)written;
  return dir.path();
}

const TokenMap& tokens() {
  static const TokenMap map = {{"A", "1"}, {"B", "false"}, {"T", "{{A}} a b"}, {"S", "  "}, {"Z", "0"}};
  return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out = korv::website::render(text, tokens(), partials_folder());
  if (text.find("{{") == std::string_view::npos && out != text) std::abort();
  // Partials may grow a text by the cap; tokens add at most their longest value per tag.
  if (out.size() > korv::website::kMaxPartialGrowth + size * 16) std::abort();
  return 0;
}

namespace korv::website {
namespace {

void run_one(std::string_view input) {
  auto start = std::chrono::steady_clock::now();
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << input;
}

TEST(TemplateRenderFuzz, CommittedCorpusReplays) {
  fs::path corpus = fs::path(KORV_TEST_SUPPORT_DIR).parent_path() / "website" / "fuzz_corpus" / "template_render";
  int replayed = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    run_one(test::read_file(entry.path()));
    ++replayed;
  }
  EXPECT_GT(replayed, 0);
}

TEST(TemplateRenderFuzz, GeneratedTagSoupTerminates) {
  const std::string_view pieces[] = {"{{", "}}", "{", "}", "#", "^", "/", ">", "A", "B", "T", "S", "Z", "a", "b",
                                     "bad", "|default:", "|url:", " ", "x", "\n", "\xff", "{{#A}}", "{{/A}}",
                                     "{{>a}}", "{{>b}}", "{{T}}"};
  std::mt19937 random(20240601);
  for (int round = 0; round < 10000; ++round) {
    std::string input;
    int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) input += pieces[random() % std::size(pieces)];
    run_one(input);
  }
}

}  // namespace
}  // namespace korv::website
