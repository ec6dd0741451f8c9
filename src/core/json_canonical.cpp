#include "core/json_canonical.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "core/json.hpp"
#include "core/json_text.hpp"

namespace korv::json {
namespace {

constexpr int kMaxDepth = 100;  // well inside the reader's limit

class Scanner {
 public:
  Scanner(const char* p, const char* end, CanonicalObject* top) : p_(p), end_(end), top_(top) {}
  bool value(int depth);
  const char* at() const { return p_; }

 private:
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }
  // A string as the writer writes it; `plain` tells whether it held no escape.
  bool string(bool* plain);
  bool number();
  bool object(int depth);
  bool array(int depth);

  const char* p_;
  const char* end_;
  CanonicalObject* top_;  // receives the members of the outermost object
};

bool Scanner::string(bool* plain) {
  if (p_ == end_ || *p_ != '"') return false;
  ++p_;
  bool escaped = false;
  for (;;) {
    p_ = bytes::next_json_special(p_, end_);
    if (p_ == end_) return false;
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      if (plain) *plain = !escaped;
      return true;
    }
    if (c >= 0x80) {
      int len = detail::utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                      reinterpret_cast<const unsigned char*>(end_));
      if (len == 0) return false;
      p_ += len;
      continue;
    }
    if (c < 0x20) return false;  // the writer escapes every control character
    escaped = true;
    if (end_ - p_ < 2) return false;
    char e = p_[1];
    if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      p_ += 2;
      continue;
    }
    // Only control characters without a short form travel as \u00xx (lower case).
    if (e != 'u' || end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0') return false;
    auto hex = [](char h) { return (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : -1; };
    int hi = hex(p_[4]), lo = hex(p_[5]);
    if (hi < 0 || lo < 0) return false;
    int cp = hi * 16 + lo;
    if (cp >= 0x20 || cp == '\b' || cp == '\f' || cp == '\n' || cp == '\r' || cp == '\t') return false;
    p_ += 6;
  }
}

bool Scanner::number() {
  const char* start = p_;
  if (p_ < end_ && *p_ == '-') ++p_;
  const char* digits = p_;
  while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  std::size_t n = static_cast<std::size_t>(p_ - digits);
  if (n == 0) return false;
  bool is_float = p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E');
  if (!is_float) {
    // Integers come back as their digits: no leading zero, no "-0", and
    // short enough to be an integer for certain (longer ones take the long road).
    if (n > 1 && *digits == '0') return false;
    if (*start == '-' && n == 1 && *digits == '0') return false;
    return n <= 18;
  }
  while (p_ < end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E' || *p_ == '-' ||
                       *p_ == '+'))
    ++p_;
  double v = 0;
  auto r = std::from_chars(start, p_, v);
  if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(v)) return false;
  std::string written;
  detail::append_double(written, v);
  return written == std::string_view(start, static_cast<std::size_t>(p_ - start));
}

bool Scanner::object(int depth) {
  ++p_;  // {
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    return true;
  }
  std::string_view previous;
  bool first = true;
  for (;;) {
    const char* key_start = p_ + 1;
    bool plain = false;
    if (!string(&plain) || !plain) return false;  // escaped keys: their order is that of the decoded text
    std::string_view key(key_start, static_cast<std::size_t>(p_ - 1 - key_start));
    if (!first && !(previous < key)) return false;
    previous = key;
    first = false;
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    const char* v = p_;
    if (!value(depth + 1)) return false;
    if (depth == 0) top_->members.emplace_back(key, std::string_view(v, static_cast<std::size_t>(p_ - v)));
    if (p_ == end_) return false;
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    if (*p_ != ',') return false;
    ++p_;
  }
}

bool Scanner::array(int depth) {
  ++p_;  // [
  if (p_ < end_ && *p_ == ']') {
    ++p_;
    return true;
  }
  for (;;) {
    if (!value(depth + 1)) return false;
    if (p_ == end_) return false;
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    if (*p_ != ',') return false;
    ++p_;
  }
}

bool Scanner::value(int depth) {
  if (p_ == end_ || depth > kMaxDepth) return false;
  switch (*p_) {
    case '{': return object(depth);
    case '[': return array(depth);
    case '"': return string(nullptr);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: return number();
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<CanonicalObject> canonical_object(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && is_space(*p)) ++p;
  while (end > p && is_space(end[-1])) --end;
  if (p == end || *p != '{') return std::nullopt;
  CanonicalObject object{std::string_view(p, static_cast<std::size_t>(end - p)), {}};
  Scanner s(p, end, &object);
  if (!s.value(0) || s.at() != end) return std::nullopt;
  return object;
}

std::string_view CanonicalObject::member(std::string_view key) const {
  for (const auto& [k, v] : members)
    if (k == key) return v;
  return {};
}

}  // namespace korv::json
