#pragma once
// Byte-level helpers shared by the JSON reader and writer.
#include <cstdint>

#include "core/byte_scan.hpp"

namespace korv::json::detail {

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

// Writes the JSON escape of an ASCII byte that a string cannot hold as it is
// (a quote, a backslash or a control character: at most six bytes) at `out`;
// returns its end.
char* write_escape(char* out, unsigned char c);

}  // namespace korv::json::detail
