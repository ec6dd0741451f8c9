#pragma once
// Text helpers shared by the voice pipeline: Unicode lower-casing, letters
// and digits, and the two kinds of word the filters use.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korv::voice {

// Full Unicode lower-casing of the whole text (invalid UTF-8 is repaired first).
std::string lower(std::string_view text);
// Alphabetic or numeric in the Unicode sense.
bool is_letter_or_digit(char32_t c);
// Maximal runs of letters and digits; every other character separates.
std::vector<std::string_view> letter_words(std::string_view text);
// Maximal runs of characters that are not Unicode white space.
std::vector<std::string_view> whitespace_words(std::string_view text);
// Without Unicode white space at both ends.
std::string_view trim(std::string_view text);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view prefix_on_boundary(std::string_view text, std::size_t max_bytes);
bool contains(std::string_view text, std::string_view part);
// Milliseconds as seconds in their shortest decimal form: 2400 is "2.4", 6000 "6".
std::string shortest_seconds(std::uint64_t ms);

}  // namespace korv::voice
