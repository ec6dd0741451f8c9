#include "webview/ascii_json.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/json_text.hpp"

namespace korv::webview {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// The text being made, written through a pointer into room made ahead: an
// escape comes every few bytes of prose, and a string's append for each
// costs more than the bytes it writes.
class Sink {
 public:
  explicit Sink(std::size_t expected) { grow(expected); }
  // Room for at least n more bytes, from the end of what was written.
  char* room(std::size_t n) {
    if (text_.size() - used_ < n) grow(std::max(n, text_.size()));
    return text_.data() + used_;
  }
  void wrote_to(const char* end) { used_ = static_cast<std::size_t>(end - text_.data()); }
  std::string take() && {
    text_.resize(used_);
    return std::move(text_);
  }

 private:
  void grow(std::size_t more) { text_.resize(text_.size() + more); }
  std::string text_;
  std::size_t used_ = 0;
};

char* put_unit(char* w, std::uint32_t unit) {
  const char e[6] = {'\\', 'u', HEX[unit >> 12], HEX[(unit >> 8) & 15], HEX[(unit >> 4) & 15], HEX[unit & 15]};
  std::memcpy(w, e, 6);
  return w + 6;
}

// The UTF-8 sequence at p (a byte beyond ASCII) as one or two \u escapes at
// w (twelve bytes of room). Advances both and counts the UTF-16 units; false
// when it is not UTF-8.
bool put_character(const char*& p, const char* end, char*& w, std::size_t& units) {
  const auto* q = reinterpret_cast<const unsigned char*>(p);
  const int length = json::detail::utf8_sequence(q, reinterpret_cast<const unsigned char*>(end));
  if (length == 0) return false;
  std::uint32_t c = q[0] & (0x7F >> length);
  for (int k = 1; k < length; ++k) c = (c << 6) | (q[k] & 0x3F);
  if (c < 0x10000) {
    w = put_unit(w, c);
    units += 1;
  } else {
    w = put_unit(w, 0xD800 + ((c - 0x10000) >> 10));
    w = put_unit(w, 0xDC00 + ((c - 0x10000) & 0x3FF));
    units += 2;
  }
  p += length;
  return true;
}

// Whether the character at i follows a backslash that escapes it (an odd run
// of backslashes): "\é" is not JSON, and its escaped form "\\u00e9" would be.
bool escaped(std::string_view s, std::size_t i) {
  std::size_t run = 0;
  while (run < i && s[i - 1 - run] == '\\') ++run;
  return run % 2 == 1;
}

// Copies the bytes from p to the next one `next` stops at, with room for
// twelve more after them.
template <class Next>
char* copy_run(Sink& out, const char*& p, const char* end, std::size_t& units, Next next) {
  const char* run = p;
  p = next(p, end);
  const auto n = static_cast<std::size_t>(p - run);
  char* w = out.room(n + 12);
  std::memcpy(w, run, n);
  units += n;
  return w + n;
}

}  // namespace

std::optional<AsciiJson> ascii_json(std::string_view json) {
  Sink out(json.size() + json.size() / 8);
  std::size_t units = 0;
  const char* p = json.data();
  const char* end = p + json.size();
  while (p < end) {
    char* w = copy_run(out, p, end, units, bytes::next_non_ascii);
    if (p < end && (escaped(json, static_cast<std::size_t>(p - json.data())) || !put_character(p, end, w, units)))
      return std::nullopt;
    out.wrote_to(w);
  }
  return AsciiJson{std::move(out).take(), units};
}

std::optional<AsciiJson> ascii_json_string(std::string_view text) {
  Sink out(text.size() + text.size() / 8 + 2);
  std::size_t units = 0;
  char* w = out.room(1);
  *w++ = '"';
  out.wrote_to(w);
  const char* p = text.data();
  const char* end = p + text.size();
  auto next = [](const char* from, const char* to) { return bytes::next_json_special(from, to); };
  for (;;) {
    w = copy_run(out, p, end, units, next);
    if (p == end) break;
    if (static_cast<unsigned char>(*p) < 0x80) {
      w = json::detail::write_escape(w, static_cast<unsigned char>(*p++));
      units += 1;
    } else if (!put_character(p, end, w, units)) {
      return std::nullopt;
    }
    out.wrote_to(w);
  }
  *w++ = '"';  // the last run's room holds it
  out.wrote_to(w);
  return AsciiJson{std::move(out).take(), units};
}

}  // namespace korv::webview
