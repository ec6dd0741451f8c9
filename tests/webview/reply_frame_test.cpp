// A string answered as it is reaches the page as the same value its JSON text
// would, by the cheaper road for its size and characters.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/json.hpp"
#include "webview/ipc_reply.hpp"
#include "webview/ipc_script.hpp"

namespace korv::webview {
namespace {

// What the page makes of a framed string answer ("s" or "j"), or the kind
// it would reject with.
std::string page_value(const std::string& framed) {
  if (framed.starts_with('s')) return framed.substr(1);
  if (!framed.starts_with('j')) return "kind " + framed.substr(0, 1);
  auto v = json::read<std::string>(std::string_view(framed).substr(1));
  return v ? *v : "unreadable " + v.error();
}

TEST(ReplyFrame, AStringAnswerIsReadAsItsJsonTextWouldBe) {
  std::string prose, chinese;
  while (prose.size() <= IPC_LARGE) prose += "## Caf\xC3\xA9 \"Ma\xC3\xAFs\" opening hours: 8\xE2\x80\x93" "18\n";
  while (chinese.size() <= IPC_LARGE) chinese += "\xE4\xB8\xAD\xE6\x96\x87";
  struct Case {
    std::string name, text;
    char kind;  // of the frame
    bool pure_ascii;
  };
  const std::vector<Case> cases = {
      {"a small text as it is", "caf\xC3\xA9 \"x\"\n", 's', false},
      {"a NUL, written as an escape", std::string("a\0b", 3), 'j', true},
      {"bytes that are not UTF-8 (each U+FFFD)", "a\xFF" "b\xC3", 's', false},
      {"large prose with a few characters beyond ASCII", prose, 'j', true},
      {"large text of characters beyond ASCII only", chinese, 's', false},
      {"large text all ASCII, as it is", std::string(IPC_LARGE + 1, 'a') + "\"\n", 's', true},
      {"large prose with a NUL", prose + std::string(1, '\0'), 'j', true},
      {"large prose with a byte that is not UTF-8", prose + "\xFF", 'j', true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto framed = ReplySlot::frame_string(c.text, "say");
    ASSERT_FALSE(framed.empty());
    EXPECT_EQ(framed[0], c.kind);
    const bool pure_ascii =
        std::all_of(framed.begin(), framed.end(), [](unsigned char b) { return b != 0 && b < 0x80; });
    EXPECT_EQ(pure_ascii, c.pure_ascii);
    EXPECT_EQ(page_value(framed), page_value(ReplySlot::frame(json::write(c.text), "say")));
  }
}

}  // namespace
}  // namespace korv::webview
