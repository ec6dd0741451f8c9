// The strict reader against any bytes. Properties:
//  - an error with its position is the error without it plus " at line ...";
//  - a generic value read back from its own text is the same value;
//  - a record read from an object reads the same from its array form, and
//    its written text reads back to the same text;
//  - a text that a record reads, skipping members, the generic reader reads
//    too, and every member slice of an object is a whole JSON value, its keys
//    unique: a skip checks the same grammar. The generic reader alone refuses
//    what it cannot hold (see beyond_grammar), which a skip never builds.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "targets.hpp"

namespace korv::fuzz {
namespace {

struct Item {
  std::string name;
  std::optional<double> weight;
  std::int64_t count = 0;
};

struct Order {
  std::uint32_t id = 0;
  std::vector<Item> items;
  std::optional<std::string> note;
  std::uint16_t priority = 5;
  std::map<std::string, bool> flags;
  Json extra;
};

}  // namespace
}  // namespace korv::fuzz

template <>
struct korv::json::Record<korv::fuzz::Item> {
  using R = korv::fuzz::Item;
  static constexpr std::string_view name = "Item";
  static constexpr auto fields =
      std::make_tuple(field("name", &R::name), field("weight", &R::weight), field_default("count", &R::count));
};

template <>
struct korv::json::Record<korv::fuzz::Order> {
  using R = korv::fuzz::Order;
  static constexpr std::string_view name = "Order";
  static constexpr auto fields =
      std::make_tuple(field("id", &R::id), field("items", &R::items), field("note", &R::note),
                      field_default("priority", &R::priority), field("flags", &R::flags), field("extra", &R::extra));
};

namespace korv::fuzz {
namespace {

// Refusals of well-formed JSON that the generic reader cannot hold: a
// number past a double, a lone surrogate, bytes that are not UTF-8, nesting
// past the limit.
bool beyond_grammar(std::string_view error) {
  for (std::string_view reason : {"number out of range", "lone leading surrogate in hex escape",
                                  "unexpected end of hex escape", "invalid unicode code point",
                                  "recursion limit exceeded"})
    if (error == reason) return true;
  return false;
}

// The generic reader's verdict on a text that a skip accepted.
bool reads_as_json(std::string_view text) {
  auto value = json::read<Json>(text, json::ReadOptions{.positions = false});
  return value || beyond_grammar(value.error());
}

// Reads with and without positions; both must agree.
template <class T>
Result<T> read_both_ways(std::string_view input) {
  auto with = json::read<T>(input);
  auto without = json::read<T>(input, json::ReadOptions{.positions = false});
  check(with.has_value() == without.has_value(), "positions change whether a text reads");
  if (!with) {
    check(with.error().starts_with(without.error()), "an error with its position extends the one without");
    check(with.error().find(" at line ") != std::string::npos, "an error names its position");
  }
  return with;
}

void generic_value(std::string_view input) {
  auto value = read_both_ways<Json>(input);
  if (!value) return;
  const std::string text = json::dump(*value);
  auto again = json::parse(text);
  check(again.has_value(), "the written text of a value reads");
  check(*again == *value, "a value reads back the same");
  check(json::dump(*again) == text, "a value writes the same twice");
}

void record(std::string_view input) {
  auto order = read_both_ways<Order>(input);
  if (!order) return;
  check(reads_as_json(input), "a text that a record reads is JSON");
  const std::string text = json::write(*order);
  auto again = json::read<Order>(text);
  check(again.has_value(), "the written text of a record reads");
  check(json::write(*again) == text, "a record reads back the same");

  // The same record in array form: the fields in declared order.
  auto object = json::parse(text);
  check(object.has_value() && object->is_object(), "a record is written as an object");
  OrderedJson array = OrderedJson::array();
  for (const char* key : {"id", "items", "note", "priority", "flags", "extra"})
    array.push_back(OrderedJson::parse((*object)[key].dump()));
  auto from_array = json::read<Order>(array.dump());
  check(from_array.has_value(), "a record reads from its array form");
  check(json::write(*from_array) == text, "array and object forms read alike");
}

void slices(std::string_view input) {
  auto members = json::object_slices(input);
  if (!members) return;
  std::set<std::string> keys;
  for (const auto& m : *members) {
    check(keys.insert(m.key).second, "object slices have unique keys");
    check(reads_as_json(m.value), "an object slice is a whole value");
    (void)json::describe_value(m.value);
  }
}

}  // namespace

void json_reader(std::string_view input) {
  generic_value(input);
  record(input);
  slices(input);
  (void)json::describe_value(input);
  (void)read_both_ways<std::vector<std::string>>(input);
  (void)read_both_ways<std::optional<std::uint32_t>>(input);
  (void)read_both_ways<std::map<std::string, double>>(input);
}

}  // namespace korv::fuzz
