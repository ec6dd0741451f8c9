#pragma once
// Word-at-a-time scans for the first byte of a kind: what the JSON reader,
// writer and the UTF-8 checks step over is mostly plain ASCII text.
#include <bit>
#include <cstdint>
#include <cstring>

namespace korv::bytes {

static_assert(std::endian::native == std::endian::little, "the lowest byte of a loaded word is its first");

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// The high bit of each byte of x that is below `limit` (at most 0x80), exact
// for the lowest such byte: a borrow may also flag bytes above it.
inline std::uint64_t bytes_below(std::uint64_t x, unsigned char limit) { return (x - kOnes * limit) & ~x & kHigh; }

// Likewise, for the bytes of x equal to c.
inline std::uint64_t bytes_equal(std::uint64_t x, unsigned char c) { return bytes_below(x ^ (kOnes * c), 1); }

// The first byte from p on for which the word test `flagged` (one of the
// above, or their union) sets a bit, or end; `one` is the same test for a
// single byte, for the tail.
template <class Flagged, class One>
inline const char* first_flagged(const char* p, const char* end, Flagged flagged, One one) {
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    if (std::uint64_t m = flagged(x)) return p + (std::countr_zero(m) >> 3);
    p += 8;
  }
  while (p < end && !one(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The first byte from p on that is not ASCII, or end.
inline const char* next_non_ascii(const char* p, const char* end) {
  return first_flagged(p, end, [](std::uint64_t x) { return x & kHigh; }, [](unsigned char c) { return c >= 0x80; });
}

// The bytes of x that a JSON string's scanner looks at (the high bit of each,
// exact for the lowest): a quote, a backslash, a control character and,
// unless `high_is_plain`, a byte beyond ASCII.
inline std::uint64_t json_special_bytes(std::uint64_t x, bool high_is_plain = false) {
  return bytes_below(x, 0x20) | bytes_equal(x, '"') | bytes_equal(x, '\\') | (high_is_plain ? 0 : x & kHigh);
}
inline bool is_json_special(unsigned char c, bool high_is_plain = false) {
  return c < 0x20 || c == '"' || c == '\\' || (c >= 0x80 && !high_is_plain);
}

// The first such byte from p on, or end.
inline const char* next_json_special(const char* p, const char* end, bool high_is_plain = false) {
  return first_flagged(
      p, end, [high_is_plain](std::uint64_t x) { return json_special_bytes(x, high_is_plain); },
      [high_is_plain](unsigned char c) { return is_json_special(c, high_is_plain); });
}

}  // namespace korv::bytes
