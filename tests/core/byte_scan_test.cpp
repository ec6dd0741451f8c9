#include "core/byte_scan.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace korv::bytes {
namespace {

// The word-at-a-time scans stop exactly where a byte-by-byte look would,
// whatever stands before and after the byte: the bytes next to each kind
// (0x1F and 0x20, '!' and '#' beside the quote, '[' and ']' beside the
// backslash, 0x7F and 0x80) are where a borrow between bytes would show, at
// every offset within a word and in the tail.
TEST(ByteScan, StopsWhereAByteByByteLookStops) {
  const std::string alphabet = std::string("\x00\x01\x1F\x20\x21\"#[\\]\x7F\x80\xC3\xFF" "a", 15);
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int round = 0; round < 20000; ++round) {
    std::string text(1 + round % 23, 'a');
    for (auto& c : text)
      if (random() % 4 == 0) c = alphabet[pick(random)];
    for (std::size_t from = 0; from <= text.size(); ++from) {
      const char* begin = text.data() + from;
      const char* end = text.data() + text.size();
      auto first = [&](auto special) {
        const char* p = begin;
        while (p < end && !special(static_cast<unsigned char>(*p))) ++p;
        return p;
      };
      ASSERT_EQ(next_non_ascii(begin, end), first([](unsigned char c) { return c >= 0x80; }))
          << testing::PrintToString(text) << " from " << from;
      ASSERT_EQ(next_json_special(begin, end), first([](unsigned char c) { return is_json_special(c); }))
          << testing::PrintToString(text) << " from " << from;
      ASSERT_EQ(next_json_special(begin, end, true), first([](unsigned char c) { return is_json_special(c, true); }))
          << testing::PrintToString(text) << " from " << from;
    }
  }
}

}  // namespace
}  // namespace korv::bytes
