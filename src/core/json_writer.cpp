// The JSON writers: compact and two-space pretty text, for records and for
// generic documents.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json.hpp"
#include "core/json_text.hpp"

namespace korv::json {
namespace detail {
namespace {

// Indexed by one four-bit half of a byte at a time, so an index stays within 0 to 15.
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

char* write_escape(char* out, unsigned char c) {
  char letter = 0;
  switch (c) {
    case '"': letter = '"'; break;
    case '\\': letter = '\\'; break;
    case '\b': letter = 'b'; break;
    case '\f': letter = 'f'; break;
    case '\n': letter = 'n'; break;
    case '\r': letter = 'r'; break;
    case '\t': letter = 't'; break;
    default: break;
  }
  *out++ = '\\';
  if (letter) {
    *out++ = letter;
    return out;
  }
  const char u[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  std::memcpy(out, u, 5);
  return out + 5;
}

// The layout of the shortest digits follows the usual JSON writers: plain
// decimals for exponents up to 16 and down to -5, "1e20" / "1.5e-7" beyond.
void append_double(std::string& out, double v) {
  // JSON has no infinity or NaN. They must leave here too because their text has no exponent for
  // the parsing below.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Negative zero compares equal to 0, so only signbit can keep its sign.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[40];
  // Without a precision, to_chars gives the fewest digits that read back as the same double, at
  // most 17, so both buffers have room and the error code needs no check.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  // d[.ddd]e±XX -> the digits and the exponent of the first one.
  const char* end = res.ptr;
  const char* e = std::find(p, end, 'e');
  char digits[24];
  int length = 0;
  for (const char* q = p; q < e; ++q)
    if (*q != '.') digits[length++] = *q;
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exp10);
  int kk = exp10 + 1;  // where the decimal point goes
  // k counts the zeros needed before the point; when negative, -k digits fall after it. 1234.5 has
  // digits 12345, kk 4 and k -1.
  int k = kk - length;
  // 1500 has digits 15, kk 4 and k 2, giving 1500.0; the ".0" keeps it recognisable as a float.
  // 1e15 (kk 16) is the last power of ten written this way.
  if (k >= 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(length));
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits + kk, static_cast<std::size_t>(length - kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00015 has digits 15 and kk -3, so three zeros go between the point and the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(length));
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(length - 1));
    }
    out += 'e';
    char ebuf[8];
    // kk - 1 is the exponent of the first digit again, now without a plus sign or padding: e-07
    // becomes e-7.
    auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, kk - 1);
    out.append(ebuf, er.ptr);
  }
}

void Writer::integer(std::int64_t v) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::integer(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(double v) { append_double(out_, v); }

// JSON escaping: the quote, the backslash and control characters; "/" and
// everything beyond ASCII stay as they are. Bytes that are not UTF-8 (never
// produced by the reader) become U+FFFD so the output always parses.
void Writer::string(std::string_view v) {
  out_.reserve(out_.size() + v.size() + 2);
  out_ += '"';
  const char* p = v.data();
  const char* end = p + v.size();
  // Start of the bytes not yet copied. Clean stretches are appended in one piece when something
  // must be replaced, or at the end.
  const char* run = p;
  while (p < end) {
    p = bytes::next_json_special(p, end);
    if (p >= end) break;
    auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      int len = utf8_sequence(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
      if (len > 0) {
        // run stays where it is, so a valid sequence is copied along with the text around it.
        p += len;
        continue;
      }
      out_.append(run, p);
      out_ += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a cut-off sequence such as E2 82 yields two replacement
      // characters.
      run = ++p;
      continue;
    }
    out_.append(run, p);
    char escape[6];
    out_.append(escape, write_escape(escape, c));
    run = ++p;
  }
  out_.append(run, end);
  out_ += '"';
}

void Writer::item(bool& first) {
  if (!first) out_ += ',';
  // After the loop the same flag tells close() whether the container was empty.
  first = false;
  if (pretty_) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
}

void Writer::close(char bracket, bool empty) {
  // The depth drops before the indent is written, so the bracket sits one level left of the items.
  // An empty container stays on one line.
  --depth_;
  if (pretty_ && !empty) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
  out_ += bracket;
}

template <class J>
void Writer::any(const J& v) {
  switch (v.type()) {
    case J::value_t::null:
    case J::value_t::discarded: null(); return;
    case J::value_t::boolean: boolean(v.template get<bool>()); return;
    case J::value_t::number_integer: integer(v.template get<std::int64_t>()); return;
    // Kept apart from the signed case so values above the int64_t maximum survive.
    case J::value_t::number_unsigned: integer(v.template get<std::uint64_t>()); return;
    case J::value_t::number_float: number(v.template get<double>()); return;
    case J::value_t::string: string(v.template get_ref<const typename J::string_t&>()); return;
    case J::value_t::array: {
      open('[');
      bool first = true;
      for (const auto& e : v.template get_ref<const typename J::array_t&>()) {
        item(first);
        any(e);
      }
      close(']', first);
      return;
    }
    case J::value_t::object: {
      open('{');
      bool first = true;
      for (const auto& [k, e] : v.template get_ref<const typename J::object_t&>()) {
        item(first);
        key(k);
        any(e);
      }
      close('}', first);
      return;
    }
    // JSON has no binary type, so the bytes 01 FF come out as the numbers 1 and 255 in an array.
    case J::value_t::binary: {
      open('[');
      bool first = true;
      for (auto b : v.get_binary()) {
        item(first);
        integer(static_cast<std::uint64_t>(b));
      }
      close(']', first);
      return;
    }
  }
}

void Writer::json(const Json& v) { any(v); }
void Writer::json(const OrderedJson& v) { any(v); }

}  // namespace detail

std::string dump(const Json& value) {
  detail::Writer w(false);
  w.json(value);
  return w.take();
}

std::string dump_pretty(const Json& value) {
  detail::Writer w(true);
  w.json(value);
  return w.take();
}

}  // namespace korv::json
