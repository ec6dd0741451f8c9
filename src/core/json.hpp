#pragma once
// JSON for the whole program.
//
//  * Generic values are nlohmann::json: objects keep their keys in ascending
//    byte order, so everything written from them lists keys sorted.
//  * Records (typed structs exchanged with the Node program and the frontend)
//    are declared once with korv::json::Record<T> and read strictly, in object
//    form or array form, with the reader's exact messages; they are written in
//    declared field order.
//
// Declaring a record:
//
//   struct Topic { std::string id; std::string name; std::optional<std::string> note; bool pinned = false; };
//   template <> struct korv::json::Record<Topic> {
//     static constexpr std::string_view name = "Topic";
//     static constexpr auto fields = std::make_tuple(
//         korv::json::field("id", &Topic::id),              // required
//         korv::json::field("name", &Topic::name),
//         korv::json::field("note", &Topic::note),          // std::optional member: may be absent; written as null
//         korv::json::field_default("pinned", &Topic::pinned));  // absent: keeps the default member value
//   };
//
// korv::json::field_skip_none("key", &T::optional_member) reads like an
// optional member but is left out of the written object when not given.
//
// Member types a record field may have: std::string, bool, the integer types,
// double, korv::Json, korv::OrderedJson, std::optional<T>, std::vector<T>,
// std::map<std::string, T>, and other records.
//
// A record is read from an object (members in any order, unknown ones
// skipped, a repeated one an error) or from an array holding the fields in
// declared order. Errors read like "missing field `id` at line 1 column 9";
// ReadOptions{.positions = false} leaves the position out.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace korv {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
}  // namespace korv

namespace korv::json {

template <class T>
struct Record;  // specialised once per record type, as above

struct ReadOptions {
  // Append " at line {} column {}" to errors (the Node reply readers do;
  // IPC argument errors do not).
  bool positions = true;
};

}  // namespace korv::json

#include "core/json_record.hpp"  // field(), field_default(), read<T>(), write<T>()

namespace korv::json {

// A generic value, with the strict reader's messages. A key given twice
// keeps its last value.
Result<Json> parse(std::string_view text, ReadOptions options = {});

// Compact text of a generic value (keys ascending, no white space).
std::string dump(const Json& value);
// Two-space indented form with ": " between key and value, no trailing newline.
std::string dump_pretty(const Json& value);

}  // namespace korv::json
