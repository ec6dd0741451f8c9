#pragma once
// Text helpers of the social requests.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http_client.hpp"

namespace korv::social {

// RFC 3986 unreserved bytes (A-Z a-z 0-9 - . _ ~) kept, every other byte as
// "%XX" with upper-case hex: a path segment, or an OAuth 1.0a value.
std::string percent_encode(std::string_view bytes);

// The first `count` Unicode scalar values of UTF-8 text (all when shorter).
std::string_view scalar_prefix(std::string_view text, std::size_t count);
std::size_t scalar_count(std::string_view text);

// A response body as text: invalid UTF-8 replaced by U+FFFD.
std::string body_text(const http::Response& response);

bool is_success(long status);

// The first `"key"\s*:\s*(\d+)` in a page, its digits read as an unsigned
// 64-bit number; nullopt when the first such place does not fit 64 bits or
// there is none.
std::optional<std::uint64_t> first_counter(std::string_view page, std::string_view key);

}  // namespace korv::social
