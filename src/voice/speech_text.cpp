#include "voice/speech_text.hpp"

#include "voice/voice_text.hpp"

namespace korv::voice {

namespace {

constexpr std::size_t kOneShotLimit = 1500;

// Line breaks become sentence breaks; Markdown marks go; double quotes
// become single ones; white space is trimmed at both ends.
std::string character_rules(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\n': out += ". "; break;
      case '\r':
      case '*':
      case '#':
      case '`': break;
      case '"': out += '\''; break;
      default: out += c;
    }
  }
  return std::string(trim(out));
}

}  // namespace

std::string clean_text_for_speech(std::string_view text) {
  // Every "*...*" span without an inner asterisk, left to right, no overlap.
  std::string kept;
  kept.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '*') {
      const auto close = text.find('*', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        i = close + 1;
        continue;
      }
    }
    kept += text[i++];
  }
  return character_rules(kept);
}

std::string prepare_one_shot_speech(std::string_view text) {
  if (text.size() > kOneShotLimit) {
    // The whole character that begins before the limit stays.
    std::size_t end = kOneShotLimit;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    std::string_view prefix = text.substr(0, end);
    const auto stop = prefix.find_last_of(".!?");
    text = stop == std::string_view::npos ? prefix : prefix.substr(0, stop + 1);
  }
  return character_rules(text);
}

}  // namespace korv::voice
