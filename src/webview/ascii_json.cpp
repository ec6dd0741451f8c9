#include "webview/ascii_json.hpp"

#include <cstdint>
#include <cstring>

#include "core/json_text.hpp"

namespace korv::webview {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void put_escape(std::string& out, std::uint32_t unit) {
  const char e[6] = {'\\', 'u', HEX[unit >> 12], HEX[(unit >> 8) & 15], HEX[(unit >> 4) & 15], HEX[unit & 15]};
  out.append(e, 6);
}

// Where the run of ASCII bytes that starts at i ends.
std::size_t ascii_run_end(std::string_view s, std::size_t i) {
  while (i + 8 <= s.size()) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Whether the character at i follows a backslash that escapes it (an odd run
// of backslashes): "\é" is not JSON, and its escaped form "\\u00e9" would be.
bool escaped(std::string_view s, std::size_t i) {
  std::size_t run = 0;
  while (run < i && s[i - 1 - run] == '\\') ++run;
  return run % 2 == 1;
}

}  // namespace

std::optional<AsciiJson> ascii_json(std::string_view json) {
  AsciiJson out;
  out.text.reserve(json.size() + json.size() / 8);
  const auto* bytes = reinterpret_cast<const unsigned char*>(json.data());
  std::size_t i = 0;
  while (i < json.size()) {
    const std::size_t end = ascii_run_end(json, i);
    out.text.append(json.substr(i, end - i));
    out.utf16_units += end - i;
    if (end == json.size()) break;
    const int length = json::detail::utf8_sequence(bytes + end, bytes + json.size());
    if (length == 0 || escaped(json, end)) return std::nullopt;
    std::uint32_t c = bytes[end] & (0x7F >> length);
    for (int k = 1; k < length; ++k) c = (c << 6) | (bytes[end + k] & 0x3F);
    if (c < 0x10000) {
      put_escape(out.text, c);
      out.utf16_units += 1;
    } else {
      put_escape(out.text, 0xD800 + ((c - 0x10000) >> 10));
      put_escape(out.text, 0xDC00 + ((c - 0x10000) & 0x3FF));
      out.utf16_units += 2;
    }
    i = end + static_cast<std::size_t>(length);
  }
  return out;
}

}  // namespace korv::webview
