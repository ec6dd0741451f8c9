// The strict reader: tokenizer, scalars, generic documents, skipping.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "core/json.hpp"
#include "core/json_text.hpp"

namespace korv::json {
namespace detail {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kControl = "control character (\\u0000-\\u001F) found while parsing a string";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Skips to the next byte that is a quote, a backslash, a control character or
// (when stop_high) not ASCII.
inline const char* scan_plain(const char* q, const char* end, bool stop_high) {
  return bytes::next_json_special(q, end, !stop_high);
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A character that a debugging view shows escaped.
bool shown_escaped(std::uint32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF;
}

// A text in double quotes, escaped for reading in a message.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  const auto* q = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = q + s.size();
  while (q < end) {
    unsigned char c = *q;
    std::uint32_t cp = c;
    int len = 1;
    if (c >= 0x80) {
      len = utf8_sequence(q, end);
      if (len == 0) {
        out += "\\x";
        out += fmt::format("{:02x}", c);
        ++q;
        continue;
      }
      cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (int i = 1; i < len; ++i) cp = (cp << 6) | (q[i] & 0x3F);
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (shown_escaped(cp)) out += fmt::format("\\u{{{:x}}}", cp);
        else out.append(reinterpret_cast<const char*>(q), len);
    }
    q += len;
  }
  out += '"';
  return out;
}

std::string format_double(double v) {
  std::string s;
  append_double(s, v);
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors and positions

void Reader::fail_peek(std::string message) const {
  throw Failure{std::move(message), std::min(index() + 1, static_cast<std::size_t>(end_ - begin_))};
}

void Reader::fail_here(std::string message) const { throw Failure{std::move(message), index()}; }

void Reader::fail_eof_value() const { fail_peek(std::string(kEofValue)); }

void Reader::duplicate_field(std::string_view key) {
  peek_ws();
  fail_here(fmt::format("duplicate field `{}`", key));
}

void Reader::missing_field(std::string_view key) const { fail_here(fmt::format("missing field `{}`", key)); }

void Reader::invalid_length(std::size_t count, std::string_view record, std::size_t fields) {
  eat();  // the ']' that came too early
  fail_here(fmt::format("invalid length {}, expected struct {} with {} element{}", count, record, fields,
                        fields == 1 ? "" : "s"));
}

std::string Reader::locate(const Failure& failure) const {
  std::string_view before(begin_, failure.index);
  auto last_newline = before.rfind('\n');
  std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return fmt::format("{} at line {} column {}", failure.message, line, failure.index - line_start);
}

// ---------------------------------------------------------------------------
// Structure

bool Reader::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return false;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c == -1) {
    fail_peek(std::string(kEofList));
  } else if (first) {
    first = false;
  } else {
    fail_peek("expected `,` or `]`");
  }
  if (c == ']') fail_peek("trailing comma");
  if (c == -1) fail_eof_value();
  return true;
}

bool Reader::next_key(bool& first) {
  int c = peek_ws();
  if (c == '}') return false;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c == -1) {
    fail_peek(std::string(kEofObject));
  } else if (first) {
    first = false;
  } else {
    fail_peek("expected `,` or `}`");
  }
  if (c == '"') return true;
  if (c == '}') fail_peek("trailing comma");
  if (c == -1) fail_eof_value();
  fail_peek("key must be a string");
}

void Reader::colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return;
  }
  if (c == -1) fail_peek(std::string(kEofObject));
  fail_peek("expected `:`");
}

void Reader::end_fixed_array() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return;
  }
  if (c == ',') {
    eat();
    if (peek_ws() == ']') fail_peek("trailing comma");
    fail_peek("trailing characters");
  }
  if (c == -1) fail_peek(std::string(kEofList));
  fail_peek("trailing characters");
}

void Reader::end() {
  if (peek_ws() != -1) fail_peek("trailing characters");
}

void Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (p_ == end_) fail_here(std::string(kEofValue));
    if (*p_++ != expected) fail_here("expected ident");
  }
}

bool Reader::take_null() {
  if (peek_ws() != 'n') return false;
  eat();
  ident("ull");
  return true;
}

// ---------------------------------------------------------------------------
// Strings

namespace {

// Four hex digits after "\u".
std::uint32_t hex4(const char*& p, const char* end, auto&& fail_here) {
  if (end - p < 4) {
    p = end;
    fail_here(kEofString);
  }
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    int v = hex_value(*p++);
    if (v < 0) fail_here("invalid escape");
    n = (n << 4) | static_cast<std::uint32_t>(v);
  }
  return n;
}

}  // namespace

std::string_view Reader::key(std::string& scratch) {
  eat();  // '"'
  return scan_string(scratch);
}

// The rest of a string whose opening quote was taken: a view into the text
// when it holds no escapes, else the unescaped text in scratch. Bytes that
// are not UTF-8 are reported once the closing quote is found.
std::string_view Reader::scan_string(std::string& scratch) {
  scratch.clear();
  const char* start = p_;
  bool bad_utf8 = false;
  bool copied = false;
  auto here = [this](std::string_view m) { fail_here(std::string(m)); };
  for (;;) {
    const char* q = scan_plain(p_, end_, true);
    if (q == end_) {
      p_ = end_;
      fail_here(std::string(kEofString));
    }
    unsigned char c = static_cast<unsigned char>(*q);
    if (c >= 0x80) {
      int len = utf8_sequence(reinterpret_cast<const unsigned char*>(q), reinterpret_cast<const unsigned char*>(end_));
      if (len == 0) {
        bad_utf8 = true;
        len = 1;
      }
      p_ = q + len;
      continue;
    }
    if (c == '"') {
      if (copied) scratch.append(start, q);
      p_ = q + 1;
      if (bad_utf8) fail_here("invalid unicode code point");
      return copied ? std::string_view(scratch) : std::string_view(start, static_cast<std::size_t>(q - start));
    }
    if (c == '\\') {
      scratch.append(start, q);
      copied = true;
      p_ = q + 1;
      if (p_ == end_) fail_here(std::string(kEofString));
      char e = *p_++;
      switch (e) {
        case '"': scratch += '"'; break;
        case '\\': scratch += '\\'; break;
        case '/': scratch += '/'; break;
        case 'b': scratch += '\b'; break;
        case 'f': scratch += '\f'; break;
        case 'n': scratch += '\n'; break;
        case 'r': scratch += '\r'; break;
        case 't': scratch += '\t'; break;
        case 'u': {
          std::uint32_t n = hex4(p_, end_, here);
          if (n >= 0xDC00 && n <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
          if (n >= 0xD800 && n <= 0xDBFF) {
            if (p_ == end_) fail_here(std::string(kEofString));
            if (*p_++ != '\\') fail_here("unexpected end of hex escape");
            if (p_ == end_) fail_here(std::string(kEofString));
            if (*p_++ != 'u') fail_here("unexpected end of hex escape");
            std::uint32_t n2 = hex4(p_, end_, here);
            if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here("lone leading surrogate in hex escape");
            n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
          }
          append_utf8(scratch, n);
          break;
        }
        default: fail_here("invalid escape");
      }
      start = p_;
      continue;
    }
    // A control character.
    p_ = q + 1;
    fail_here(std::string(kControl));
  }
}

void Reader::string_into(std::string& out) {
  std::string_view v = scan_string(out);
  if (v.data() != out.data()) out.assign(v.data(), v.size());
}

void Reader::skip_string() {
  auto here = [this](std::string_view m) { fail_here(std::string(m)); };
  for (;;) {
    const char* q = scan_plain(p_, end_, false);
    if (q == end_) {
      p_ = end_;
      fail_here(std::string(kEofString));
    }
    if (*q == '"') {
      p_ = q + 1;
      return;
    }
    if (*q == '\\') {
      p_ = q + 1;
      if (p_ == end_) fail_here(std::string(kEofString));
      switch (*p_++) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': hex4(p_, end_, here); break;
        default: fail_here("invalid escape");
      }
      continue;
    }
    p_ = q;
    fail_here(std::string(kControl));
  }
}

void Reader::read(std::string& out) {
  int c = peek_ws();
  if (c == -1) fail_eof_value();
  if (c != '"') invalid_type("a string");
  eat();
  // A string that is the whole text (an argument's slice, an answer) is at
  // most the rest of it long: one allocation for a large text, instead of a
  // series of doublings whose fresh pages cost more than their copies.
  if (at_top()) out.reserve(static_cast<std::size_t>(end_ - p_));
  string_into(out);
}

// ---------------------------------------------------------------------------
// Numbers

Reader::Number Reader::number(const char* start, bool positive) {
  if (p_ == end_) fail_here(std::string(kEofValue));
  char c = *p_++;
  std::uint64_t sig = 0;
  bool overflow = false;
  bool nonzero = false;
  bool is_float = false;
  if (c == '0') {
    if (p_ < end_ && is_digit(*p_)) fail_peek(std::string(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    nonzero = true;
    while (p_ < end_ && is_digit(*p_)) {
      auto d = static_cast<std::uint64_t>(*p_ - '0');
      if (!overflow) {
        if (sig > (UINT64_MAX - d) / 10) overflow = true;
        else sig = sig * 10 + d;
      }
      ++p_;
    }
  } else {
    fail_here(std::string(kInvalidNumber));
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    is_float = true;
    const char* digits = p_;
    while (p_ < end_ && is_digit(*p_)) {
      if (*p_ != '0') nonzero = true;
      ++p_;
    }
    if (p_ == digits) {
      if (p_ < end_) fail_peek(std::string(kInvalidNumber));
      fail_peek(std::string(kEofValue));
    }
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    is_float = true;
    bool positive_exp = true;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
      positive_exp = *p_ == '+';
      ++p_;
    }
    if (p_ == end_) fail_here(std::string(kEofValue));
    char e = *p_++;
    if (!is_digit(e)) fail_here(std::string(kInvalidNumber));
    std::int32_t exp = e - '0';
    while (p_ < end_ && is_digit(*p_)) {
      int d = *p_++ - '0';
      if (exp > (INT32_MAX - d) / 10) {
        // An exponent past 32 bits: infinite, or zero.
        if (nonzero && positive_exp) fail_here("number out of range");
        while (p_ < end_ && is_digit(*p_)) ++p_;
        return Number{Number::Float, 0, 0, positive ? 0.0 : -0.0};
      }
      exp = exp * 10 + d;
    }
  }
  if (!is_float && !overflow) {
    if (positive) return Number{Number::Unsigned, sig, 0, 0};
    // "-0" keeps its sign as a float.
    if (sig == 0) return Number{Number::Float, 0, 0, -0.0};
    if (sig <= static_cast<std::uint64_t>(INT64_MAX) + 1)
      return Number{Number::Signed, 0, static_cast<std::int64_t>(0 - sig), 0};
  }
  double f = 0;
  auto res = std::from_chars(start, p_, f);
  if (res.ec == std::errc::result_out_of_range) {
    std::string copy(start, p_);
    f = std::strtod(copy.c_str(), nullptr);
  }
  if (std::isinf(f)) fail_here("number out of range");
  return Number{Number::Float, 0, 0, f};
}

Reader::Number Reader::number_for(std::string_view expected) {
  int c = peek_ws();
  if (c == -1) fail_eof_value();
  if (c == '-') {
    const char* start = p_;
    eat();
    return number(start, false);
  }
  if (c >= '0' && c <= '9') return number(p_, true);
  invalid_type(expected);
}

void Reader::out_of_range(const Number& n, std::string_view expected) const {
  if (n.kind == Number::Float)
    fail_here(fmt::format("invalid type: floating point `{}`, expected {}", format_double(n.f), expected));
  if (n.kind == Number::Unsigned) fail_here(fmt::format("invalid value: integer `{}`, expected {}", n.u, expected));
  fail_here(fmt::format("invalid value: integer `{}`, expected {}", n.i, expected));
}

void Reader::read(double& out) {
  Number n = number_for("f64");
  out = n.kind == Number::Unsigned ? static_cast<double>(n.u)
        : n.kind == Number::Signed ? static_cast<double>(n.i)
                                   : n.f;
}

void Reader::read(float& out) {
  Number n = number_for("f32");
  out = static_cast<float>(n.kind == Number::Unsigned ? static_cast<double>(n.u)
                           : n.kind == Number::Signed ? static_cast<double>(n.i)
                                                      : n.f);
}

void Reader::skip_number() {
  char c = p_ < end_ ? *p_++ : '\0';
  if (c == '0') {
    if (p_ < end_ && is_digit(*p_)) fail_peek(std::string(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    fail_here(std::string(kInvalidNumber));
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    const char* digits = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    if (p_ == digits) fail_peek(std::string(kInvalidNumber));
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    char e = p_ < end_ ? *p_++ : '\0';
    if (!is_digit(e)) fail_here(std::string(kInvalidNumber));
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
}

// ---------------------------------------------------------------------------
// Booleans, descriptions of unexpected values

void Reader::read(bool& out) {
  int c = peek_ws();
  if (c == 't') {
    eat();
    ident("rue");
    out = true;
  } else if (c == 'f') {
    eat();
    ident("alse");
    out = false;
  } else if (c == -1) {
    fail_eof_value();
  } else {
    invalid_type("a boolean");
  }
}

std::string Reader::describe_next() {
  int c = p_ < end_ ? static_cast<unsigned char>(*p_) : 0;
  switch (c) {
    case 'n': eat(); ident("ull"); return "null";
    case 't': eat(); ident("rue"); return "boolean `true`";
    case 'f': eat(); ident("alse"); return "boolean `false`";
    case '"': {
      eat();
      std::string s;
      string_into(s);
      return "string " + debug_quoted(s);
    }
    case '[': return "sequence";
    case '{': return "map";
    default: break;
  }
  if (c == '-' || is_digit(static_cast<char>(c))) {
    const char* start = p_;
    if (c == '-') eat();
    Number n = number(start, c != '-');
    if (n.kind == Number::Unsigned) return fmt::format("integer `{}`", n.u);
    if (n.kind == Number::Signed) return fmt::format("integer `{}`", n.i);
    return fmt::format("floating point `{}`", format_double(n.f));
  }
  fail_peek("expected value");
}

void Reader::invalid_type(std::string_view expected) {
  std::string found = describe_next();
  fail_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

// ---------------------------------------------------------------------------
// Generic documents

template <class J>
void Reader::any(J& out) {
  int c = peek_ws();
  switch (c) {
    case -1: fail_eof_value();
    case 'n': eat(); ident("ull"); out = nullptr; return;
    case 't': eat(); ident("rue"); out = true; return;
    case 'f': eat(); ident("alse"); out = false; return;
    case '"': {
      eat();
      out = J(J::value_t::string);
      string_into(out.template get_ref<typename J::string_t&>());
      return;
    }
    case '[':
      enter();
      eat();
      any_array(out);
      leave();
      return;
    case '{':
      enter();
      eat();
      any_object(out);
      leave();
      return;
    default: break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    const char* start = p_;
    if (c == '-') eat();
    Number n = number(start, c != '-');
    if (n.kind == Number::Unsigned) out = n.u;
    else if (n.kind == Number::Signed) out = n.i;
    else out = n.f;
    return;
  }
  fail_peek("expected value");
}

template <class J>
void Reader::any_array(J& out) {
  out = J(J::value_t::array);
  auto& items = out.template get_ref<typename J::array_t&>();
  bool first = true;
  while (next_element(first)) any(items.emplace_back());
  eat();
}

template <class J>
void Reader::any_object(J& out) {
  out = J(J::value_t::object);
  auto& members = out.template get_ref<typename J::object_t&>();
  bool first = true;
  std::string scratch;
  while (next_key(first)) {
    std::string_view k = key(scratch);
    colon();
    if constexpr (std::is_same_v<J, Json>) {
      // Sorted input (common for documents written by this program) inserts
      // at the end in constant time.
      any(members.try_emplace(members.end(), std::string(k))->second);
    } else {
      any(members[std::string(k)]);
    }
  }
  eat();
}

void Reader::read(Json& out) { any(out); }
void Reader::read(OrderedJson& out) { any(out); }

// ---------------------------------------------------------------------------
// Skipping: members nobody asked for are checked for well-formedness only,
// without a nesting limit.

void Reader::skip_value() {
  std::string& stack = skip_stack_;
  stack.clear();
  char enclosing = 0;
  for (;;) {
    int c = peek_ws();
    char frame = 0;
    switch (c) {
      case -1: fail_eof_value();
      case 'n': eat(); ident("ull"); break;
      case 't': eat(); ident("rue"); break;
      case 'f': eat(); ident("alse"); break;
      case '-': eat(); skip_number(); break;
      case '"': eat(); skip_string(); break;
      case '[':
      case '{':
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        eat();
        frame = static_cast<char>(c);
        break;
      default:
        if (c >= '0' && c <= '9') skip_number();
        else fail_peek("expected value");
    }
    bool accept_comma;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      return;
    }
    for (;;) {
      c = peek_ws();
      if (c == ',' && accept_comma) {
        eat();
        // As in a member that is read: a comma must not end the list or object.
        c = peek_ws();
        if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) fail_peek("trailing comma");
        break;
      }
      if (!((c == ']' && frame == '[') || (c == '}' && frame == '{'))) {
        if (c == -1) fail_peek(std::string(frame == '[' ? kEofList : kEofObject));
        if (accept_comma) fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        break;
      }
      eat();
      if (stack.empty()) return;
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }
    if (frame == '{') {
      c = peek_ws();
      if (c == '"') eat();
      else if (c == -1) fail_peek(std::string(kEofObject));
      else fail_peek("key must be a string");
      skip_string();
      c = peek_ws();
      if (c == ':') eat();
      else if (c == -1) fail_peek(std::string(kEofObject));
      else fail_peek("expected `:`");
    }
    enclosing = frame;
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------

Result<Json> parse(std::string_view text, ReadOptions options) { return read<Json>(text, options); }

Result<std::vector<ObjectSlice>> object_slices(std::string_view text, ReadOptions options) {
  detail::Reader r(text);
  std::vector<ObjectSlice> members;
  try {
    int c = r.peek_ws();
    if (c == -1) r.fail_eof_value();
    if (c != '{') r.invalid_type("a map");
    r.enter();
    r.eat();
    bool first = true;
    std::string scratch;
    // A repeated key keeps its first place and takes the later value. Small
    // objects are searched in place; larger ones through an index, so a
    // payload of many keys costs linear time.
    constexpr std::size_t kScanned = 16;
    std::unordered_map<std::string, std::size_t> index;
    while (r.next_key(first)) {
      std::string key(r.key(scratch));
      r.colon();
      r.peek_ws();
      const char* start = r.cursor();
      r.skip_value();
      std::string_view value(start, static_cast<std::size_t>(r.cursor() - start));
      if (members.size() >= kScanned && index.empty())
        for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].key, i);
      if (members.size() < kScanned) {
        auto same = std::find_if(members.begin(), members.end(), [&](const ObjectSlice& m) { return m.key == key; });
        if (same != members.end()) same->value = value;
        else members.push_back(ObjectSlice{std::move(key), value});
      } else if (auto [at, added] = index.emplace(key, members.size()); !added) {
        members[at->second].value = value;
      } else {
        members.push_back(ObjectSlice{std::move(key), value});
      }
    }
    r.eat();
    r.leave();
    r.end();
  } catch (const detail::Failure& f) {
    return fail(options.positions ? r.locate(f) : f.message);
  }
  return members;
}

std::string describe_value(std::string_view raw) {
  detail::Reader r(raw);
  try {
    r.peek_ws();
    return r.describe_next();
  } catch (const detail::Failure& f) {
    return f.message;
  }
}

std::string detail::describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", detail::format_double(value.get<double>()));
    case Json::value_t::string: return "string " + detail::debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "null";
  }
  return "null";
}

}  // namespace korv::json
