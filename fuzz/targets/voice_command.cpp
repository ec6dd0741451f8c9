// The voice-command interpreter's text steps against any transcript: the
// command after the assistant's name, spoken navigation, the hearing check's
// normal form, the weather question and its service path, and the
// affirmation and action phrases.
// Properties:
//  - the normal form holds only a-z, 0-9 and single inner blanks, and is its
//    own normal form;
//  - a weather location is a part of the lower-cased command, and its path
//    decodes back to it through unreserved bytes, "+" and "%XX" alone;
//  - a navigation match names a target and a label.
#include <string>

#include "targets.hpp"
#include "voice/interpreter.hpp"
#include "voice/transcript_filters.hpp"

namespace korv::fuzz {
namespace {

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex is not what the path writes
}

void check_normal_form(std::string_view command) {
  const std::string normal = voice::normalized_voice_command(command);
  for (std::size_t i = 0; i < normal.size(); ++i) {
    const char c = normal[i];
    const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    check(word || (c == ' ' && i > 0 && i + 1 < normal.size() && normal[i + 1] != ' '),
          "a normal form with a byte or blank out of place");
  }
  check(voice::normalized_voice_command(normal) == normal, "a normal form that is not its own");
}

void check_weather(std::string_view command) {
  std::string lowered;
  for (char c : command) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const auto location = voice::weather_location(lowered);
  if (!location) return;
  check(lowered.find(*location) != std::string::npos, "a weather location that is not in the command");
  const std::string path = voice::weather_path(*location);
  check(path.starts_with("/"), "a weather path without its leading /");
  std::string decoded;
  for (std::size_t i = 1; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '+') {
      decoded += ' ';
    } else if (c == '%') {
      check(i + 2 < path.size() && hex_digit(path[i + 1]) >= 0 && hex_digit(path[i + 2]) >= 0,
            "a weather path with a broken escape");
      decoded += static_cast<char>(hex_digit(path[i + 1]) * 16 + hex_digit(path[i + 2]));
      i += 2;
    } else {
      check(unreserved(c), "a weather path with a reserved byte left bare");
      decoded += c;
    }
  }
  check(decoded == *location, "a weather path that does not decode to its location");
}

}  // namespace

void voice_command(std::string_view input) {
  const std::string_view name = voice::kDefaultAiName;
  const std::string command = voice::extract_voice_command(input, name).value_or(std::string(input));
  (void)voice::looks_like_wake_address(input, "quib");
  (void)voice::is_affirmation(input);
  (void)voice::is_negative_response(input);
  if (auto match = voice::match_spoken_navigation(command, name)) {
    check(!match->target.id.empty() && !match->label.empty(), "a navigation match without target or label");
  }
  check_normal_form(command);
  check_weather(command);
  (void)voice::has_action_phrase(command);
  (void)voice::offers_action(command);
}

}  // namespace korv::fuzz
