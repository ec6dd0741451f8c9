#pragma once
// Declarative records, the strict typed reader and the writers. Included by
// core/json.hpp; do not include directly.
//
// Public surface:
//   field(key, &T::member), field_default(key, &T::member)
//   Result<T> read<T>(std::string_view text, ReadOptions = {})
//        T: a Record, std::string, bool, integers, double, Json, OrderedJson,
//           std::optional<U>, std::vector<U>, std::map<std::string, U>
//   std::string write<T>(const T&)         compact; records in declared order
//   std::string write_pretty<T>(const T&)  two spaces, ": ", no final newline
//   OrderedJson to_ordered<T>(const T&)    the value as an ordered document
//   Result<std::vector<ObjectSlice>> object_slices(std::string_view text)
//        the members of one top-level object as raw (unparsed) texts
//   std::string describe_value(std::string_view raw)   "integer `5`", "null", "string \"x\"", ...
//
// The reader walks the text once and fills the declared C++ types directly;
// only Json members build a generic document. Errors carry the reader's
// messages ("missing field `id`", "invalid type: integer `7`, expected a
// string", "trailing characters", ...) and, unless switched off, the place
// where reading stopped: " at line {} column {}".
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace korv::json {

struct ObjectSlice {
  std::string key;         // unescaped
  std::string_view value;  // raw JSON text of the member's value, inside the input
};

enum class FieldKind { plain, with_default, skip_none };

// One member of a record. Required unless the member is a std::optional
// (absent or null reads as nullopt; written as null) or declared with
// field_default (absent keeps the member's default value, also when an array
// form runs short). field_skip_none: a std::optional member that is left out
// of the written object when it holds no value.
template <class T, class M, FieldKind Kind>
struct Field {
  std::string_view key;
  M T::*member;
  using member_type = M;
  static constexpr bool has_default = Kind == FieldKind::with_default;
  static constexpr bool skip_none = Kind == FieldKind::skip_none;
};

template <class T, class M>
constexpr Field<T, M, FieldKind::plain> field(std::string_view key, M T::*member) {
  return {key, member};
}

template <class T, class M>
constexpr Field<T, M, FieldKind::with_default> field_default(std::string_view key, M T::*member) {
  return {key, member};
}

template <class T, class M>
constexpr Field<T, std::optional<M>, FieldKind::skip_none> field_skip_none(std::string_view key, std::optional<M> T::*member) {
  return {key, member};
}

namespace detail {

// Thrown inside the reader only; read<T>() turns it into the error text.
struct Failure {
  std::string message;
  std::size_t index;  // byte offset the position is computed from
};

// The tokenizer. Positions follow one rule: an error about a byte that was
// looked at but not taken reports that byte's column (1-based); an error
// about what was already taken reports the column of the last byte taken.
class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Skips white space; the next byte, or -1 at the end.
  int peek_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
  }
  void eat() { ++p_; }
  const char* cursor() const { return p_; }

  // Nesting of arrays and objects that are read (not skipped).
  void enter() {
    if (--remaining_depth_ == 0) fail_peek("recursion limit exceeded");
  }
  void leave() { ++remaining_depth_; }
  // Outside any array or object.
  bool at_top() const { return remaining_depth_ == kMaxDepth; }

  // Element protocol of an array whose '[' was taken: true when an element
  // follows (white space skipped), false at ']' (left in place).
  bool next_element(bool& first);
  // Member protocol of an object whose '{' was taken: true when a key string
  // follows (its '"' left in place), false at '}' (left in place).
  bool next_key(bool& first);
  // Reads the key string at the cursor; a view into the text or into scratch.
  std::string_view key(std::string& scratch);
  // The ':' after a key.
  void colon();

  // After a sequence that ended at ']': the closing bracket of a fixed-length
  // array (trailing comma, trailing characters, end of input are errors).
  void end_fixed_array();
  // Nothing but white space may follow the document.
  void end();

  // Leaves the cursor after "null" when the next value is null.
  bool take_null();
  void skip_value();

  void read(bool& out);
  void read(std::string& out);
  void read(double& out);
  void read(float& out);
  void read(signed char& out) { read_integer(out); }
  void read(unsigned char& out) { read_integer(out); }
  void read(short& out) { read_integer(out); }
  void read(unsigned short& out) { read_integer(out); }
  void read(int& out) { read_integer(out); }
  void read(unsigned& out) { read_integer(out); }
  void read(long& out) { read_integer(out); }
  void read(unsigned long& out) { read_integer(out); }
  void read(long long& out) { read_integer(out); }
  void read(unsigned long long& out) { read_integer(out); }
  void read(Json& out);
  void read(OrderedJson& out);

  // The value at the cursor is not of the wanted type: takes it (if it is a
  // scalar) and fails with "invalid type: {found}, expected {expected}".
  [[noreturn]] void invalid_type(std::string_view expected);
  // Fails at the byte at the cursor / after the last byte taken.
  [[noreturn]] void fail_peek(std::string message) const;
  [[noreturn]] void fail_here(std::string message) const;
  [[noreturn]] void fail_eof_value() const;
  [[noreturn]] void duplicate_field(std::string_view key);
  [[noreturn]] void missing_field(std::string_view key) const;
  [[noreturn]] void invalid_length(std::size_t count, std::string_view record, std::size_t fields);

  // "{message} at line {} column {}".
  std::string locate(const Failure& failure) const;
  // The description of the value at the cursor, taking it.
  std::string describe_next();

 private:
  struct Number {
    enum Kind { Unsigned, Signed, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  template <class I>
  void read_integer(I& out) {
    integer_into(out, integer_name<I>());
  }
  template <class I>
  static constexpr std::string_view integer_name() {
    if constexpr (std::is_signed_v<I>) {
      if constexpr (sizeof(I) == 1) return "i8";
      else if constexpr (sizeof(I) == 2) return "i16";
      else if constexpr (sizeof(I) == 4) return "i32";
      else return "i64";
    } else {
      if constexpr (sizeof(I) == 1) return "u8";
      else if constexpr (sizeof(I) == 2) return "u16";
      else if constexpr (sizeof(I) == 4) return "u32";
      else return "u64";
    }
  }
  template <class I>
  void integer_into(I& out, std::string_view name) {
    Number n = number_for(name);
    if (n.kind == Number::Unsigned) {
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        out = static_cast<I>(n.u);
        return;
      }
    } else if (n.kind == Number::Signed) {
      // Negative numbers only.
      if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        out = static_cast<I>(n.i);
        return;
      }
    }
    out_of_range(n, name);
  }
  Number number_for(std::string_view expected);
  [[noreturn]] void out_of_range(const Number& n, std::string_view expected) const;
  Number number(const char* start, bool positive);
  void ident(std::string_view rest);
  std::string_view scan_string(std::string& scratch);
  void string_into(std::string& out);
  template <class J>
  void any(J& out);
  template <class J>
  void any_array(J& out);
  template <class J>
  void any_object(J& out);
  void skip_string();
  void skip_number();
  std::size_t index() const { return static_cast<std::size_t>(p_ - begin_); }

  const char* begin_;
  const char* p_;
  const char* end_;
  static constexpr int kMaxDepth = 128;
  int remaining_depth_ = kMaxDepth;
  std::string skip_stack_;
};

// Writes compact or pretty JSON text.
class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}
  void null() { out_ += "null"; }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void integer(std::int64_t v);
  void integer(std::uint64_t v);
  void number(double v);
  void string(std::string_view v);
  void json(const Json& v);
  void json(const OrderedJson& v);
  // Containers: open, then item(first) before each element or key, then close.
  void open(char bracket) {
    out_ += bracket;
    ++depth_;
  }
  void item(bool& first);
  void key(std::string_view k) {
    string(k);
    out_ += pretty_ ? ": " : ":";
  }
  void close(char bracket, bool empty);
  std::string take() { return std::move(out_); }

 private:
  template <class J>
  void any(const J& v);
  std::string out_;
  bool pretty_;
  int depth_ = 0;
};

// Shortest text that reads back as the same double: "1.0", "0.001", "1e20", "-1.5e-7".
void append_double(std::string& out, double v);

template <class T>
struct Codec;

template <class T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};

template <class T>
struct is_field_optional : std::false_type {};
template <class U>
struct is_field_optional<std::optional<U>> : std::true_type {};

// Scalars read by the tokenizer itself.
template <class T>
concept IsScalar = std::same_as<T, bool> || std::same_as<T, std::string> || std::same_as<T, Json> ||
                   std::same_as<T, OrderedJson> || std::floating_point<T> ||
                   (std::integral<T> && !std::same_as<T, char> && !std::same_as<T, bool>);

template <IsScalar T>
struct Codec<T> {
  static void read(Reader& r, T& out) {
    if constexpr (std::same_as<T, long double>) {
      double d;
      r.read(d);
      out = d;
    } else {
      r.read(out);
    }
  }
  static void write(Writer& w, const T& v) {
    if constexpr (std::same_as<T, bool>) w.boolean(v);
    else if constexpr (std::same_as<T, std::string>) w.string(v);
    else if constexpr (std::same_as<T, Json> || std::same_as<T, OrderedJson>) w.json(v);
    else if constexpr (std::floating_point<T>) w.number(static_cast<double>(v));
    else if constexpr (std::is_signed_v<T>) w.integer(static_cast<std::int64_t>(v));
    else w.integer(static_cast<std::uint64_t>(v));
  }
  static OrderedJson ordered(const T& v) { return OrderedJson(v); }
};

// Written only (a command may return a view or a literal).
template <>
struct Codec<std::string_view> {
  static void write(Writer& w, std::string_view v) { w.string(v); }
  static OrderedJson ordered(std::string_view v) { return OrderedJson(std::string(v)); }
};
template <>
struct Codec<const char*> {
  static void write(Writer& w, const char* v) { w.string(v); }
  static OrderedJson ordered(const char* v) { return OrderedJson(std::string(v)); }
};
template <>
struct Codec<std::nullptr_t> {
  static void write(Writer& w, std::nullptr_t) { w.null(); }
  static OrderedJson ordered(std::nullptr_t) { return OrderedJson(nullptr); }
};

template <class U>
struct Codec<std::optional<U>> {
  static void read(Reader& r, std::optional<U>& out) {
    if (r.take_null()) {
      out.reset();
    } else {
      out.emplace();
      Codec<U>::read(r, *out);
    }
  }
  static void write(Writer& w, const std::optional<U>& v) {
    if (v) Codec<U>::write(w, *v);
    else w.null();
  }
  static OrderedJson ordered(const std::optional<U>& v) { return v ? Codec<U>::ordered(*v) : OrderedJson(nullptr); }
};

template <class U, class A>
struct Codec<std::vector<U, A>> {
  static void read(Reader& r, std::vector<U, A>& out) {
    int c = r.peek_ws();
    if (c == -1) r.fail_eof_value();
    if (c != '[') r.invalid_type("a sequence");
    r.enter();
    r.eat();
    out.clear();
    bool first = true;
    while (r.next_element(first)) Codec<U>::read(r, out.emplace_back());
    r.eat();
    r.leave();
  }
  static void write(Writer& w, const std::vector<U, A>& v) {
    w.open('[');
    bool first = true;
    for (const auto& e : v) {
      w.item(first);
      Codec<U>::write(w, e);
    }
    w.close(']', first);
  }
  static OrderedJson ordered(const std::vector<U, A>& v) {
    OrderedJson out = OrderedJson::array();
    for (const auto& e : v) out.push_back(Codec<U>::ordered(e));
    return out;
  }
};

template <class U, class C, class A>
struct Codec<std::map<std::string, U, C, A>> {
  using M = std::map<std::string, U, C, A>;
  static void read(Reader& r, M& out) {
    int c = r.peek_ws();
    if (c == -1) r.fail_eof_value();
    if (c != '{') r.invalid_type("a map");
    r.enter();
    r.eat();
    out.clear();
    bool first = true;
    std::string scratch;
    while (r.next_key(first)) {
      std::string key(r.key(scratch));
      r.colon();
      auto& slot = out[std::move(key)];
      slot = U{};
      Codec<U>::read(r, slot);
    }
    r.eat();
    r.leave();
  }
  static void write(Writer& w, const M& v) {
    w.open('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      w.item(first);
      w.key(k);
      Codec<U>::write(w, e);
    }
    w.close('}', first);
  }
  static OrderedJson ordered(const M& v) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [k, e] : v) out[k] = Codec<U>::ordered(e);
    return out;
  }
};

template <IsRecord T>
struct Codec<T> {
  using R = Record<T>;
  static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(R::fields)>>;

  template <std::size_t I>
  static constexpr const auto& get() {
    return std::get<I>(R::fields);
  }
  using Fields = std::remove_cvref_t<decltype(R::fields)>;
  template <std::size_t I>
  using FieldAt = std::tuple_element_t<I, Fields>;
  template <std::size_t I>
  using MemberOf = typename FieldAt<I>::member_type;

  static void read(Reader& r, T& out) {
    int c = r.peek_ws();
    if (c == -1) r.fail_eof_value();
    if (c == '{') {
      read_object(r, out, std::make_index_sequence<N>{});
    } else if (c == '[') {
      read_array(r, out, std::make_index_sequence<N>{});
    } else {
      r.invalid_type(expecting());
    }
  }

  template <std::size_t... I>
  static void read_object(Reader& r, T& out, std::index_sequence<I...>) {
    r.enter();
    r.eat();
    bool seen[N > 0 ? N : 1] = {};
    bool first = true;
    std::string scratch;
    while (r.next_key(first)) {
      std::string_view k = r.key(scratch);
      bool known = false;
      // The first field whose key matches takes the value.
      (void)((k == get<I>().key ? (take_member<I>(r, out, seen[I]), known = true) : false) || ...);
      if (!known) {
        r.colon();
        r.skip_value();
      }
    }
    r.eat();
    r.leave();
    // Missing members are looked for in field order.
    (check_present<I>(r, out, seen[I]), ...);
  }

  template <std::size_t I>
  static void take_member(Reader& r, T& out, bool& seen) {
    if (seen) r.duplicate_field(get<I>().key);
    seen = true;
    r.colon();
    Codec<MemberOf<I>>::read(r, out.*(get<I>().member));
  }

  template <std::size_t I>
  static void check_present(Reader& r, T& out, bool seen) {
    if constexpr (!FieldAt<I>::has_default) {
      if constexpr (is_field_optional<MemberOf<I>>::value) {
        if (!seen) (out.*(get<I>().member)).reset();
      } else {
        if (!seen) r.missing_field(get<I>().key);
      }
    }
  }

  template <std::size_t... I>
  static void read_array(Reader& r, T& out, std::index_sequence<I...>) {
    r.enter();
    r.eat();
    bool first = true;
    (read_element<I>(r, out, first), ...);
    r.end_fixed_array();
    r.leave();
  }

  template <std::size_t I>
  static void read_element(Reader& r, T& out, bool& first) {
    if (r.next_element(first)) {
      Codec<MemberOf<I>>::read(r, out.*(get<I>().member));
    } else if constexpr (!FieldAt<I>::has_default) {
      r.invalid_length(I, R::name, N);
    }
  }

  static std::string expecting() {
    std::string e = "struct ";
    e += R::name;
    return e;
  }

  template <class F>
  static bool written(const F& f, const T& v) {
    if constexpr (F::skip_none) return (v.*(f.member)).has_value();
    else return true;
  }

  static void write(Writer& w, const T& v) {
    w.open('{');
    bool first = true;
    auto one = [&](const auto& f) {
      if (!written(f, v)) return;
      w.item(first);
      w.key(f.key);
      Codec<typename std::remove_cvref_t<decltype(f)>::member_type>::write(w, v.*(f.member));
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, R::fields);
    w.close('}', first);
  }

  static OrderedJson ordered(const T& v) {
    OrderedJson out = OrderedJson::object();
    auto one = [&](const auto& f) {
      if (!written(f, v)) return;
      out[std::string(f.key)] = Codec<typename std::remove_cvref_t<decltype(f)>::member_type>::ordered(v.*(f.member));
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, R::fields);
    return out;
  }
};

template <class T>
using codec_t = Codec<std::remove_cvref_t<std::decay_t<T>>>;

}  // namespace detail

template <class T>
Result<T> read(std::string_view text, ReadOptions options = {}) {
  detail::Reader r(text);
  T value{};
  try {
    detail::Codec<T>::read(r, value);
    r.end();
  } catch (const detail::Failure& f) {
    return fail(options.positions ? r.locate(f) : f.message);
  }
  return value;
}

template <class T>
std::string write(const T& value) {
  detail::Writer w(false);
  detail::codec_t<T>::write(w, value);
  return w.take();
}

template <class T>
std::string write_pretty(const T& value) {
  detail::Writer w(true);
  detail::codec_t<T>::write(w, value);
  return w.take();
}

template <class T>
OrderedJson to_ordered(const T& value) {
  return detail::codec_t<T>::ordered(value);
}

// The members of the top-level object, in order, each key once (a repeated
// key keeps its last value). Fails on anything but one well-formed object.
Result<std::vector<ObjectSlice>> object_slices(std::string_view text, ReadOptions options = {});

// How the reader's type errors name a value: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_value(std::string_view raw);
namespace detail {
std::string describe_json(const Json& value);
}
// The same for a value already read (exactly a Json: texts go to the raw form).
template <std::same_as<Json> J>
std::string describe_value(const J& value) {
  return detail::describe_json(value);
}

}  // namespace korv::json
