// Generated tag soup through the template engine's fuzz entry point: pieces
// of every tag form, cut and joined at random, must render in bounded time.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <string_view>

#include "support/cpu_time.hpp"
#include "targets.hpp"

namespace korv::fuzz {
namespace {

TEST(TemplateRenderFuzz, GeneratedTagSoupTerminates) {
  const std::string_view pieces[] = {"{{", "}}", "{", "}", "#", "^", "/", ">", "A", "B", "T", "S", "Z", "a", "b",
                                     "bad", "|default:", "|url:", " ", "x", "\n", "\xff", "{{#A}}", "{{/A}}",
                                     "{{>a}}", "{{>b}}", "{{T}}"};
  std::mt19937 random(20240601);
  for (int round = 0; round < 10000; ++round) {
    std::string input;
    int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) input += pieces[random() % std::size(pieces)];
    // Processor time: a busy machine stretches the wall clock, not the work.
    const auto start = test::thread_cpu_time();
    template_render(input);
    EXPECT_LT(test::thread_cpu_time() - start, std::chrono::seconds(5)) << input;
  }
}

}  // namespace
}  // namespace korv::fuzz
