#include "voice/speech_text.hpp"

#include <gtest/gtest.h>

namespace korv::voice {
namespace {

TEST(SpeechText, StreamedAndOneShotPreparation) {
  struct Case {
    const char* text;
    const char* streamed;
    const char* one_shot;
  };
  const Case cases[] = {
      {"first line\nsecond line", "first line. second line", "first line. second line"},
      {"one\r\ntwo", "one. two", "one. two"},
      {"*wave* hello there", "hello there", "wave hello there"},
      {"a **bold** word", "a  word", "a bold word"},
      {"*one\ntwo* three", "three", "one. two three"},
      {"a * b", "a  b", "a  b"},
      {"## Title", "Title", "Title"},
      {"`code`", "code", "code"},
      {"say \"hi\"", "say 'hi'", "say 'hi'"},
      {"**", "", ""},
      {"# ", "", ""},
      {"``", "", ""},
      {"# \n", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_text_for_speech(c.text), c.streamed) << c.text;
    EXPECT_EQ(prepare_one_shot_speech(c.text), c.one_shot) << c.text;
  }
}

TEST(SpeechText, OneShotCutsLongTextsAtASentenceEnd) {
  std::string text(1600, 'a');
  text[1200] = '.';
  EXPECT_EQ(prepare_one_shot_speech(text), text.substr(0, 1201));

  const std::string plain(1600, 'b');
  EXPECT_EQ(prepare_one_shot_speech(plain), plain.substr(0, 1500));

  std::string wide(1499, 'c');
  wide += "\u20AC";  // three bytes starting at offset 1499 stay whole
  wide += std::string(100, 'd');
  EXPECT_EQ(prepare_one_shot_speech(wide), wide.substr(0, 1502));

  const std::string exact(1500, 'e');
  EXPECT_EQ(prepare_one_shot_speech(exact), exact);
  std::string later = std::string(1550, 'f');
  later[1520] = '!';  // after the cut: not a sentence end of the prefix
  EXPECT_EQ(prepare_one_shot_speech(later), later.substr(0, 1500));
}

}  // namespace
}  // namespace korv::voice
