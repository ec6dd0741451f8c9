#include "social/web_text.hpp"

#include <charconv>
#include <cstdint>

#include "core/utf8_text.hpp"

namespace korv::social {

std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string_view scalar_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string body_text(const http::Response& response) { return utf8::utf8_lossy(response.body); }

bool is_success(long status) { return status >= 200 && status <= 299; }

namespace {
// \s of the regular-expression engines over bytes.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::optional<std::uint64_t> first_counter(std::string_view page, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  for (std::size_t at = page.find(quoted); at != std::string_view::npos; at = page.find(quoted, at + 1)) {
    std::size_t i = at + quoted.size();
    while (i < page.size() && is_space(page[i])) ++i;
    if (i >= page.size() || page[i] != ':') continue;
    ++i;
    while (i < page.size() && is_space(page[i])) ++i;
    std::size_t end = i;
    while (end < page.size() && is_digit(page[end])) ++end;
    if (end == i) continue;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(page.data() + i, page.data() + end, value);
    if (ec != std::errc() || ptr != page.data() + end) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace korv::social
