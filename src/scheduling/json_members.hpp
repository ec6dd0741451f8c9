#pragma once
// Reading loosely shaped Node replies: a member that is missing, or a value
// that is no object, reads as null, so chains of look-ups need no checks.
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace korv::scheduling {

inline const Json& member(const Json& value, std::string_view key) {
  static const Json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

inline std::optional<std::string_view> text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return std::string_view(value.get_ref<const std::string&>());
}

inline bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

}  // namespace korv::scheduling
