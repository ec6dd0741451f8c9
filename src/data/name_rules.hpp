#pragma once
// What the document commands accept in names that become file names. A
// "letter or digit" is a character with the Unicode Alphabetic property or of
// a numeric category (Nd, Nl, No). None of the rules lets "/" through.
#include <optional>
#include <string>
#include <string_view>

namespace korv::data {

bool is_letter_or_digit(char32_t c);

// Site ids keep letters, digits, "-" and "_" (the rest is removed); nothing
// when nothing is left.
std::optional<std::string> filter_site_id(std::string_view id);
// Avatar names keep letters, digits, "-", "_" and "."; may come out empty.
std::string filter_avatar_name(std::string_view name);
// Preset names are ASCII letters, digits and "-" only (the empty name too).
bool is_valid_preset_name(std::string_view name);

}  // namespace korv::data
