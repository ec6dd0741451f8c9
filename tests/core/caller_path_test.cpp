// A caller's text as a path: any text without a NUL byte, byte for byte;
// a NUL anywhere refuses it, whatever follows.
#include <gtest/gtest.h>

#include "core/caller_path.hpp"

namespace korv::paths {
namespace {

using namespace std::string_literals;

TEST(CallerPath, ANulAnywhereRefusesTheTextOtherBytesPassUnchanged) {
  struct Case {
    const char* what;
    std::string text;
    bool usable;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"absolute", "/home/me/keep/unwanted.tmp", true},
      {"relative with dots", "../a/./b", true},
      {"not UTF-8", "/tmp/\xff\xfe\x80name", true},
      {"control characters", "/tmp/a\tb\x01\x7f", true},
      {"NUL between folders", "/home/me/keep\0/unwanted.tmp"s, false},
      {"NUL before an extension", "/tmp/real.gif\0.png"s, false},
      {"NUL alone", "\0"s, false},
      {"NUL at the end", "/tmp/a\0"s, false},
      {"NUL at the start", "\0/tmp/a"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(usable(c.text), c.usable);
    auto path = from_text(c.text);
    ASSERT_EQ(path.has_value(), c.usable);
    if (c.usable) EXPECT_EQ(path->native(), c.text);
    else EXPECT_EQ(path.error(), kHoldsNul);
  }
}

}  // namespace
}  // namespace korv::paths
