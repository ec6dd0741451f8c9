/*
 * Holds names to their allowed characters in two ways: the filters decode UTF-8 and drop what does
 * not fit, while the preset check changes nothing and refuses the whole name at the first byte
 * that does not fit.
 */
#include "data/name_rules.hpp"

#include <unicode/uchar.h>

#include "core/utf8_text.hpp"

namespace korv::data {
namespace {

// Keeps the characters (whole UTF-8 sequences) that `keep` accepts.
template <class Keep>
std::string keep_only(std::string_view text, Keep keep) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    // Moves `i` past the character read, so an "é" at 0 leaves `i` at 2 and both its bytes are
    // kept or dropped together.
    char32_t c = utf8::next_code_point(text, i);
    if (keep(c)) out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool is_letter_or_digit(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(cp);
  // Adds numbers that are not Alphabetic, such as "7" (Nd) and "²" (No).
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::optional<std::string> filter_site_id(std::string_view id) {
  auto kept = keep_only(id, [](char32_t c) { return c == '-' || c == '_' || is_letter_or_digit(c); });
  // An id such as "../" loses every character and ends here.
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::string filter_avatar_name(std::string_view name) {
  return keep_only(name, [](char32_t c) { return c == '-' || c == '_' || c == '.' || is_letter_or_digit(c); });
}

bool is_valid_preset_name(std::string_view name) {
  // Bytes suffice here: every byte of a multi-byte UTF-8 character falls outside these ranges.
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace korv::data
