/*
 * Runs two converters from UTF-8 to pure ASCII: ascii_json takes text that is already JSON,
 * ascii_json_string takes a plain string and quotes it. Both give back the text with a count of
 * UTF-16 units, or nothing when the input is refused. The tables pin the exact output, and
 * nlohmann's parser then confirms that the meaning did not change. ascii_is_smaller judges such a
 * result, and is shown one input for each answer.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "webview/ascii_json.hpp"

namespace korv::webview {
namespace {

TEST(AsciiJson, EscapesEveryCharacterBeyondAsciiAndMeansTheSame) {
  struct Case {
    std::string json, ascii;
    // Counted over the JSON text before escaping, quotes included: two quotes, a surrogate pair
    // and an exclamation mark make 5.
    std::size_t units;
  };
  const std::vector<Case> cases = {
      {R"("plain text, long enough to take the word loop")", R"("plain text, long enough to take the word loop")", 47},
      {"\"Caf\xC3\xA9\"", R"("Caf\u00e9")", 6},
      {"\"8\xE2\x80\x93" "18\"", R"("8\u201318")", 6},
      {"\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")", 4},
      {"\"\xEF\xBF\xBF\"", R"("\uffff")", 3},
      {"\"\xF0\x9F\x98\x80!\"", R"("\ud83d\ude00!")", 5},
      {"\"\xF4\x8F\xBF\xBF\"", R"("\udbff\udfff")", 4},
      // Escapes already in the text stay as they are, lone surrogates too.
      {R"(["\n\"\\", "\ud800"])", R"(["\n\"\\", "\ud800"])", 20},
      {"\"\\\\\xC3\xA9\"", R"("\\\u00e9")", 5},
      {"{\"k\xC3\xA9y\":[1,\"\xE4\xB8\xAD\xE6\x96\x87\"]}", R"({"k\u00e9y":[1,"\u4e2d\u6587"]})", 16},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto ascii = ascii_json(c.json);
    ASSERT_TRUE(ascii);
    EXPECT_EQ(ascii->text, c.ascii);
    EXPECT_EQ(ascii->utf16_units, c.units);
    // (The parser here refuses lone surrogates; the page's does not.)
    const auto expected = nlohmann::json::parse(c.json, nullptr, false);
    // With exceptions off, a failed parse gives a discarded value, so the empty text skips this
    // comparison too.
    if (!expected.is_discarded()) {
      EXPECT_EQ(nlohmann::json::parse(ascii->text), expected);
    }
  }
}

TEST(AsciiJson, RefusesTextThatIsNotUtf8OrAnEscapedCharacterBeyondAscii) {
  for (const std::string bad : {"\"\xC3\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\x80\"",
                                "\"abcdefgh\xFF\"", "\"\xE2\x80\"",
                                // Not JSON, but its escaped form would be.
                                "\"\\\xC3\xA9\"", "\"a\\\\\\\xC3\xA9\""}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_FALSE(ascii_json(bad));
  }
}

TEST(AsciiJson, IsSmallerOnlyWhileFewCharactersNeedAnEscape) {
  const std::string line = "## Caf\xC3\xA9 opening hours: 8\xE2\x80\x93" "18, closed on Sundays\n";
  std::string prose = "\"", chinese = "\"";
  for (int i = 0; i < 100; ++i) prose += line, chinese += "\xE4\xB8\xAD\xE6\x96\x87";
  prose += '"', chinese += '"';
  // Prose makes 5702 characters from 4702 units, Chinese 1202 from 202, so the answer cannot come
  // from comparing those two counts directly.
  EXPECT_TRUE(ascii_is_smaller(*ascii_json(prose)));
  EXPECT_FALSE(ascii_is_smaller(*ascii_json(chinese)));
}

TEST(AsciiJsonString, IsTheStringsJsonTextInPureAscii) {
  struct Case {
    std::string text, ascii;
    // Counted over the plain string, without the quotes the converter adds, so the emoji case is 3
    // here.
    std::size_t units;
  };
  // The explicit length of 10 keeps the trailing NUL in the control character case.
  const std::vector<Case> cases = {
      {"plain text, long enough to take the word loop", R"("plain text, long enough to take the word loop")", 45},
      {"Caf\xC3\xA9 \"Ma\xC3\xAFs\"\n", R"("Caf\u00e9 \"Ma\u00efs\"\n")", 12},
      {std::string("\\/\b\f\r\t\x01\x1F\x7F\0", 10), R"("\\/\b\f\r\t\u0001\u001f)" "\x7F" R"(\u0000")", 10},
      {"\xF0\x9F\x98\x80!", R"("\ud83d\ude00!")", 3},
      {"\xE2\x80\xA8\xEF\xBF\xBF", R"("\u2028\uffff")", 2},
      {"", R"("")", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto ascii = ascii_json_string(c.text);
    ASSERT_TRUE(ascii);
    EXPECT_EQ(ascii->text, c.ascii);
    EXPECT_EQ(ascii->utf16_units, c.units);
    EXPECT_EQ(nlohmann::json::parse(ascii->text).get<std::string>(), c.text);
  }
  for (const std::string bad : {"\xC3", "abcdefgh\xFF", "\xED\xA0\x80", "\xE2\x80"}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_FALSE(ascii_json_string(bad));
  }
}

}  // namespace
}  // namespace korv::webview
