#include "core/unicode_space.hpp"

#include <cstdint>

namespace korv::unicode {

namespace {

struct Decoded {
  char32_t c;
  std::size_t length;
};

// One character at `i`, or nullopt for an invalid sequence.
std::optional<Decoded> decode_at(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t len;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) { len = 2; c = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; c = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; c = b0 & 0x07; min = 0x10000; }
  else return std::nullopt;
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return Decoded{c, len};
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::optional<bool> contains_unicode_space(std::string_view utf8) {
  bool found = false;
  for (std::size_t i = 0; i < utf8.size();) {
    auto d = decode_at(utf8, i);
    if (!d) return std::nullopt;
    if (is_unicode_space(d->c)) found = true;
    i += d->length;
  }
  return found;
}

std::vector<std::string_view> split_unicode_space(std::string_view utf8) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  bool in_item = false;
  for (std::size_t i = 0; i < utf8.size();) {
    auto d = decode_at(utf8, i);
    std::size_t len = d ? d->length : 1;
    bool space = d && is_unicode_space(d->c);
    if (space && in_item) {
      items.push_back(utf8.substr(start, i - start));
      in_item = false;
    } else if (!space && !in_item) {
      start = i;
      in_item = true;
    }
    i += len;
  }
  if (in_item) items.push_back(utf8.substr(start));
  return items;
}

std::string_view trim_unicode_space(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    auto d = decode_at(utf8, begin);
    if (!d || !is_unicode_space(d->c)) break;
    begin += d->length;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    auto d = decode_at(utf8, start);
    if (!d || start + d->length != end || !is_unicode_space(d->c)) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

}  // namespace korv::unicode
