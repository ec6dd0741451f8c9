#pragma once
// White space in the Unicode sense (the White_Space property), for texts that
// other programs split or trim that way.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korv::unicode {

bool is_unicode_space(char32_t c);

// Whether any character of valid UTF-8 text is white space; nullopt when the
// text is not valid UTF-8.
std::optional<bool> contains_unicode_space(std::string_view utf8);

// Valid UTF-8 text without leading and trailing white space.
std::string_view trim_unicode_space(std::string_view utf8);
// The same, as a string of its own.
inline std::string trimmed(std::string_view utf8) { return std::string(trim_unicode_space(utf8)); }

// Valid UTF-8 text split at runs of white space, empty items left out.
std::vector<std::string_view> split_unicode_space(std::string_view utf8);

}  // namespace korv::unicode
