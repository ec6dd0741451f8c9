#include "voice/transcript_filters.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "core/utf8_text.hpp"
#include "data/documents.hpp"
#include "voice/voice_config.hpp"
#include "voice/voice_log.hpp"
#include "voice/voice_text.hpp"

namespace korv::voice {

namespace {

constexpr std::array kSoundMarkers{
    "[BLANK_AUDIO]", "[blank_audio]", "[Music]",    "[music]",      "[Silence]",
    "[silence]",     "[Applause]",    "[applause]", "[Laughter]",   "[laughter]",
    "(blank audio)", "(music)",       "[inaudible]", "[INAUDIBLE]", "[ Silence ]"};

constexpr std::array kHallucinations{
    "thank you for watching", "thanks for watching", "thank you for listening", "thanks for listening",
    "please subscribe",       "like and subscribe",  "see you next time",       "see you in the next",
    "bless you",              "bless you.",          "bye bye",                 "goodbye",
    "the end",                "subtitles by",        "translated by",           "copyright",
    "you",                    "...",                 ".",                       "so",
    "um",                     "uh",                  "ah",                      "oh",
    "hmm",                    "huh",                 "okay",                    "the",
    "i",                      "a",                   "it",                      "is",
    "and",                    "in",                  "to"};

constexpr std::array kAffirmations{
    "yes",         "yeah",       "yep",          "yup",       "sure",       "ok",        "okay",
    "k",           "confirmed",  "confirm",      "do it",     "go for it",  "go ahead",  "proceed",
    "please do",   "sounds good", "lets do it",  "let's do it", "absolutely", "affirmative", "yes please",
    "make it so",  "do that",    "go",           "start",     "begin",      "perfect",   "great",
    "excellent",   "correct",    "right",        "indeed",    "of course"};

constexpr std::array kAffirmationPrefixes{"yes ",     "yeah ",     "yep ",    "sure ",     "okay ",
                                          "ok ",      "do it",     "go ahead", "go for it", "please do",
                                          "proceed",  "confirmed", "absolutely", "sounds good"};

constexpr std::array kNegativePhrases{"not you",    "never mind",         "nevermind",   "go back to sleep",
                                      "go to sleep", "not now",           "wasn't you",  "was not you",
                                      "not talking to you", "false alarm", "my mistake"};

constexpr std::array kGreetings{"hi", "yo", "hey", "hiya", "hola", "heya", "wake", "hello", "hullo", "yoohoo"};

constexpr std::array kAddressPhrases{"wake up", "you there", "you up", "you awake", "are you there", "excuse me"};

template <std::size_t N>
bool one_of(std::string_view text, const std::array<const char*, N>& list) {
  return std::any_of(list.begin(), list.end(), [&](const char* item) { return text == item; });
}

void erase_all(std::string& text, std::string_view marker) {
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) text.erase(at, marker.size());
}

// Deletes short spans from `open` to the first `close` after it, from the
// start of the text again after each deletion.
void remove_spans(std::string& text, char open, char close, bool stop_at_sentence) {
  for (;;) {
    const auto start = text.find(open);
    if (start == std::string::npos) return;
    const auto end = text.find(close, start);
    if (end == std::string::npos) return;
    const auto length = end - start + 1;
    if (length > 29) return;
    if (stop_at_sentence && std::string_view(text).substr(start, length).find(". ") != std::string_view::npos) return;
    text.erase(start, length);
  }
}

bool is_letter_or_digit_at(std::string_view text, std::size_t& i) {
  return is_letter_or_digit(utf8::next_code_point(text, i));
}

// The text without leading and trailing characters that are not letters or digits.
std::string_view strip_non_alnum(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t i = begin;
    if (is_letter_or_digit_at(text, i)) break;
    begin = i;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    if (is_letter_or_digit_at(text, i)) end = i;
  }
  return text.substr(begin, end - begin);
}

// The lower-cased character starting at each byte offset of `original` is
// what `lower` makes of the prefix; map a byte offset of the lower-cased text
// back to one of the original, never splitting a character.
std::size_t original_offset(std::string_view original, std::size_t lowered_offset) {
  std::size_t i = 0;
  std::size_t lowered = 0;
  while (i < original.size() && lowered < lowered_offset) {
    const std::size_t at = i;
    utf8::next_code_point(original, i);
    lowered += lower(original.substr(at, i - at)).size();
  }
  return std::min(i, original.size());
}

std::optional<std::string> command_after(std::string_view transcript, std::string_view lowered, std::string_view needle) {
  const auto at = lowered.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = transcript.substr(original_offset(transcript, at + needle.size()));
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == ',' || rest.front() == '.')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace

std::string clean_transcript(std::string_view text) {
  std::string work(text);
  for (const char* marker : kSoundMarkers) erase_all(work, marker);
  remove_spans(work, '[', ']', false);
  remove_spans(work, '(', ')', true);
  const std::string t(trim(work));
  if (one_of(lower(t), kHallucinations)) {
    say("🚫 Filtered Whisper hallucination: '{}'", t);
    return {};
  }
  if (t.size() < 3) {
    say("🚫 Filtered too-short transcript: '{}'", t);
    return {};
  }
  const auto words = whitespace_words(t);
  if (words.size() >= 3) {
    const std::string first = lower(words.front());
    if (std::all_of(words.begin(), words.end(), [&](std::string_view w) { return lower(w) == first; })) {
      say("🚫 Filtered repeated-word hallucination: '{}'", t);
      return {};
    }
  }
  return t;
}

bool is_affirmation(std::string_view text) {
  const std::string lowered = lower(trim(text));
  const std::string_view a = strip_non_alnum(lowered);
  if (a.empty() || whitespace_words(a).size() > 5) return false;
  if (one_of(a, kAffirmations)) return true;
  return std::any_of(kAffirmationPrefixes.begin(), kAffirmationPrefixes.end(),
                     [&](const char* prefix) { return a.starts_with(prefix); });
}

bool is_negative_response(std::string_view text) {
  const std::string lowered = lower(text);
  for (const char* phrase : kNegativePhrases)
    if (contains(lowered, phrase)) return true;
  const auto words = letter_words(lowered);
  if (words.empty()) return false;
  const auto first = words.front();
  return first == "no" || first == "nah" || first == "nope" || first == "sorry";
}

std::optional<std::string> extract_voice_command(std::string_view transcript, std::string_view ai_name) {
  const std::string lowered = lower(transcript);
  const std::string name = lower(ai_name);
  if (auto command = command_after(transcript, lowered, "hey " + name)) return command;
  return command_after(transcript, lowered, name);
}

std::optional<std::string> extract_voice_command(std::string_view transcript) {
  return extract_voice_command(transcript, get_configured_ai_name());
}

bool looks_like_wake_address(std::string_view transcript, std::string_view wake_name) {
  const std::string lowered = lower(transcript);
  const auto words = letter_words(lowered);
  if (words.empty() || words.size() > 6) return false;
  auto greeting = [](std::string_view w) { return one_of(w, kGreetings); };
  if (wake_name.empty()) {
    if (std::any_of(words.begin(), words.end(), greeting)) return true;
  } else {
    for (std::string_view word : words) {
      if (word.size() == 2) {
        if (word == "hi" || word == "yo") return true;
        continue;
      }
      if (word.size() < 3) continue;
      if (word.size() <= 6 && greeting(word)) return true;
      const std::size_t d = word.size() > wake_name.size() ? word.size() - wake_name.size() : wake_name.size() - word.size();
      if (d > 2) continue;
      std::size_t distance = d;
      const std::size_t common = std::min(word.size(), wake_name.size());
      for (std::size_t i = 0; i < common; ++i) distance += word[i] != wake_name[i];
      if (distance <= 2) return true;
    }
  }
  return std::any_of(kAddressPhrases.begin(), kAddressPhrases.end(),
                     [&](const char* phrase) { return contains(lowered, phrase); });
}

std::optional<std::string> get_user_name() {
  auto text = data::get_user_profile();
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.size() >= 9 && line.starts_with("**Name:**")) {
      const auto words = whitespace_words(trim(line.substr(9)));
      if (!words.empty()) return std::string(words.front());
    }
  }
  return std::nullopt;
}

std::string get_configured_ai_name() {
  const auto config = read_voice_config();
  if (config && config->is_object()) {
    auto it = config->find("aiName");
    if (it != config->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return *it;
  }
  return std::string(kDefaultAiName);
}

bool is_voice_enabled() {
  const auto config = read_voice_config();
  if (config && config->is_object()) {
    auto it = config->find("voiceEnabled");
    if (it != config->end() && it->is_boolean()) return it->get<bool>();
  }
  return true;
}

}  // namespace korv::voice
