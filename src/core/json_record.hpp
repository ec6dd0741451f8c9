#pragma once
// Declarative records and the strict typed reader. Included by core/json.hpp;
// do not include directly.
//
// Public surface (the implementation below may change, these names stay):
//   field(key, &T::member), field_default(key, &T::member)
//   Result<T> read<T>(std::string_view text, ReadOptions = {})
//        T: a Record, std::string, bool, integers, double, Json, std::optional<U>,
//           std::vector<U>, std::map<std::string, U>
//   std::string write<T>(const T&)         compact; records in declared order
//   std::string write_pretty<T>(const T&)  two spaces, ": "
//   OrderedJson to_ordered<T>(const T&)    the value as an ordered document
//   Result<std::vector<ObjectSlice>> object_slices(std::string_view text)
//        the members of one top-level object as raw (unparsed) texts
//   std::string describe_value(std::string_view raw)   "integer `5`", "null", "string \"x\"", ...
#include <string_view>
#include <vector>

namespace korv::json {

struct ObjectSlice {
  std::string key;         // unescaped
  std::string_view value;  // raw JSON text of the member's value, inside the input
};

}  // namespace korv::json
