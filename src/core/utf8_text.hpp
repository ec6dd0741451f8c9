#pragma once
// UTF-8 checks for bytes that come from outside (files, sockets, paths).
#include <string>
#include <string_view>
#include <vector>

namespace korv::utf8 {

bool is_valid_utf8(std::string_view bytes);
// Every invalid sequence becomes U+FFFD (maximal subparts, as WHATWG decoders do).
std::string utf8_lossy(std::string_view bytes);

// Decodes the code point of valid UTF-8 text at i and moves i past it.
char32_t next_code_point(std::string_view text, std::size_t& i);
// The Unicode White_Space property.
bool is_unicode_space(char32_t c);
// Words between runs of Unicode white space (valid UTF-8 text).
std::vector<std::string_view> split_whitespace(std::string_view text);
// Empty or white space only.
bool is_blank(std::string_view text);

}  // namespace korv::utf8
