#pragma once
// Byte-level helpers shared by the JSON reader and writer.
#include <cstdint>
#include <cstring>

namespace korv::json::detail {

// True when one of the eight bytes is a quote, a backslash, a control
// character or not ASCII: a scanner then has to look at them one by one.
inline bool word_needs_look(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  std::uint64_t ctrl = (x - ones * 0x20) & ~x;
  std::uint64_t q = x ^ (ones * '"');
  std::uint64_t quote = (q - ones) & ~q;
  std::uint64_t b = x ^ (ones * '\\');
  std::uint64_t slash = (b - ones) & ~b;
  return ((ctrl | quote | slash | x) & high) != 0;
}

// Skips whole words of plain ASCII text (no quote, backslash or control
// character); the caller looks at the bytes from the returned place on.
inline const char* skip_plain_words(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    if (word_needs_look(x)) break;
    p += 8;
  }
  return p;
}

// Length of the well-formed UTF-8 sequence at q (a byte >= 0x80), 0 when it
// is not one: overlong forms, surrogates and code points past U+10FFFF fail.
inline int utf8_sequence(const unsigned char* q, const unsigned char* end) {
  unsigned char c = q[0];
  auto cont = [&](int i) { return q + i < end && (q[i] & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && q[1] < 0xA0) return 0;
    if (c == 0xED && q[1] >= 0xA0) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && q[1] < 0x90) return 0;
    if (c == 0xF4 && q[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace korv::json::detail
