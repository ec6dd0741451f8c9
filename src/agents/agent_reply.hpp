#pragma once
// How every agents command reads the Node program's answer: the Node call's
// own error unchanged; the whole output must be one JSON value ("Failed to
// parse response: {}"); `success` must be the boolean true, else the `error`
// text (when it is a text) or "Unknown error". Then `data` (null when absent)
// is read by the command, and a record that does not read fails the command
// with the command's words in front of the reader's message.
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_from_value.hpp"
#include "core/result.hpp"

namespace korv::agents {

Result<Json> reply_data(const Result<std::string>& out);

template <class T>
Result<T> read_data(const Json& data, std::string_view context) {
  auto value = json::from_value<T>(data);
  if (!value) return fail("{}: {}", context, value.error());
  return value;
}

}  // namespace korv::agents
