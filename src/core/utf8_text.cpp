/*
 * Checks, repairs and walks UTF-8 text. The validity check and the lossy conversion share one
 * strict sequence matcher, so they agree on what counts as malformed. The decoder behind word
 * splitting and the blank test checks nothing, so text from outside has to pass one of those two
 * first.
 */
#include "core/utf8_text.hpp"

#include "core/byte_scan.hpp"
#include "core/unicode_space.hpp"

#include <cstdint>

namespace korv::utf8 {
namespace {

// Length of the valid sequence starting at i, or 0 with `bad` set to the
// number of bytes forming the maximal invalid subpart.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // Only the second byte has narrower bounds: after E0 and F0 they shut out overlong forms, after
  // ED surrogates, after F4 values above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    std::uint8_t x = b(i + k);
    std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
    // For E2 82 41 this leaves bad at 2: the lossy conversion writes one U+FFFD, then keeps the 41
    // as 'A'.
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const char* end = bytes.data() + bytes.size();
  for (std::size_t i = 0; i < bytes.size();) {
    i = static_cast<std::size_t>(korv::bytes::next_non_ascii(bytes.data() + i, end) - bytes.data());
    // A pure ASCII tail ends here, before valid_sequence could read past the end.
    if (i == bytes.size()) break;
    std::size_t bad;
    std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad;
    std::size_t n = valid_sequence(bytes, i, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // bad is at least 1, so the loop always advances.
      i += bad;
    }
  }
  return out;
}

// Needs i below s.size(). E2 82 AC gives 2, then 0x82, then 0x20AC, and i moves by 3.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

bool is_unicode_space(char32_t c) { return unicode::is_unicode_space(c); }

// The words are views into s, so its bytes must outlive them. A start of npos means no word is
// open.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t at = i;
    bool space = is_unicode_space(next_code_point(s, i));
    if (space && start != std::string_view::npos) {
      words.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  // A word that runs to the end has no space after it to close it.
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (!is_unicode_space(next_code_point(text, i))) return false;
  return true;
}

}  // namespace korv::utf8
