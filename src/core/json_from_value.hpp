#pragma once
// Reading records from a value that was parsed already, as a reader of the
// parsed document sees them: a key given twice counts once, with its last
// value, and members are taken in ascending key order, so of two faults the
// one under the smaller key is reported. Messages carry no position.
//
//   auto agent = json::from_value<AgentRecord>(data);                 // Result<AgentRecord>
//   auto all = json::from_value<std::vector<AgentRecord>>(data);      // each element the same way
//
// json::FromValue<T> is an argument type for the command table: the member
// is parsed into a value first and then read as T the same way.
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace korv::json {

template <class T>
Result<T> from_value(const Json& value);

namespace detail {

template <class T>
struct FromValueReader {
  static Result<T> read(const Json& value) { return json::read<T>(dump(value), ReadOptions{.positions = false}); }
};

template <IsRecord T>
struct FromValueReader<T> {
  static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
  static Result<T> read(const Json& value) {
    if (value.is_array() && value.size() > N) {
      // Every field is read first; only then is the length refused.
      Json first = Json::array();
      for (std::size_t i = 0; i < N; ++i) first.push_back(value[i]);
      auto fields = json::read<T>(dump(first), ReadOptions{.positions = false});
      if (!fields) return fields;
      return fail("invalid length {}, expected fewer elements in array", value.size());
    }
    return json::read<T>(dump(value), ReadOptions{.positions = false});
  }
};

template <class U, class A>
struct FromValueReader<std::vector<U, A>> {
  static Result<std::vector<U, A>> read(const Json& value) {
    if (!value.is_array()) return fail("invalid type: {}, expected a sequence", describe_json(value));
    std::vector<U, A> out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto item = json::from_value<U>(element);
      if (!item) return fail(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
};

}  // namespace detail

template <class T>
Result<T> from_value(const Json& value) {
  return detail::FromValueReader<T>::read(value);
}

template <class T>
struct FromValue {
  T value;
};

namespace detail {

template <class T>
struct Codec<FromValue<T>> {
  static void read(Reader& r, FromValue<T>& out) {
    Json parsed;
    r.read(parsed);
    auto value = json::from_value<T>(parsed);
    if (!value) r.fail_here(std::move(value.error()));
    out.value = std::move(*value);
  }
};

}  // namespace detail

}  // namespace korv::json
