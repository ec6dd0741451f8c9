/*
 * Turns config text or JSON values into a checked Config and writes the record back out in two
 * forms. Both readers end in the strict record reader followed by check_config, so a record they
 * return has a finite voiceSpeed. Both writers walk the field table through for_written, so they
 * carry the same keys and differ in key order and in how voiceSpeed is widened.
 */
#include "data/config_record.hpp"

#include <cmath>
#include <cstdlib>
#include <type_traits>

#include <fmt/format.h>

namespace korv::data {
namespace {

using Fields = decltype(json::Record<Config>::fields);
constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<Fields>>;
// This count is also the array limit in config_from_value, so a changed field table stops the
// build until it is updated.
static_assert(kFieldCount == 45);

// The shortest decimal that reads back as the same float, as a double that
// the JSON writers print with those same digits.
double shortest_float(float f) {
  std::string digits = fmt::format("{}", f);
  return std::strtod(digits.c_str(), nullptr);
}

// Calls put(key, value) for every member that the written form carries.
template <class Put>
void for_written(const Config& c, Put&& put) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& v = c.*(field.member);
          using M = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<M, std::string>) {
            // An empty voiceId is left out, so reading the text back gives the default voice; an
            // empty language is written as "".
            if (!v.empty() || field.key == "language") put(field.key, v);
          } else if constexpr (std::is_same_v<M, std::optional<Json>>) {
            if (v) put(field.key, *v);
          } else {
            put(field.key, v);
          }
        };
        (one(f), ...);
      },
      json::Record<Config>::fields);
}

}  // namespace

Status check_config(const Config& config) {
  if (!std::isfinite(config.voiceSpeed)) return fail("invalid value: `voiceSpeed` is out of range, expected f32");
  return {};
}

Result<Config> config_from_text(std::string_view text) {
  auto config = json::read<Config>(text, json::ReadOptions{.positions = true});
  if (config) {
    if (auto checked = check_config(*config); !checked) return fail(std::move(checked.error()));
  }
  return config;
}

Result<Config> config_from_value(const Json& value) {
  // An array of 45 elements goes on to the reader and one of 46 fails here; objects have no such
  // limit.
  if (value.is_array() && value.size() > kFieldCount) {
    return fail("invalid length {}, expected fewer elements in array", value.size());
  }
  // Going through text gives both inputs the same reader; positions are off because they would
  // point into this dump, which the caller never saw.
  auto config = json::read<Config>(json::dump(value), json::ReadOptions{.positions = false});
  if (config) {
    if (auto checked = check_config(*config); !checked) return fail(std::move(checked.error()));
  }
  return config;
}

Json config_to_value(const Config& config) {
  Json out = Json::object();
  for_written(config, [&](std::string_view key, const auto& v) {
    using V = std::remove_cvref_t<decltype(v)>;
    if constexpr (std::is_same_v<V, float>) out[std::string(key)] = static_cast<double>(v);
    else out[std::string(key)] = v;
  });
  return out;
}

OrderedJson config_to_reply(const Config& config) {
  OrderedJson out = OrderedJson::object();
  // Json and OrderedJson are different types, so a nested value crosses over as text.
  for_written(config, [&](std::string_view key, const auto& v) {
    using V = std::remove_cvref_t<decltype(v)>;
    if constexpr (std::is_same_v<V, float>) out[std::string(key)] = shortest_float(v);
    else if constexpr (std::is_same_v<V, Json>) out[std::string(key)] = OrderedJson::parse(json::dump(v));
    else out[std::string(key)] = v;
  });
  return out;
}

std::string config_to_text(const Config& config) { return json::write(config_to_reply(config)); }

}  // namespace korv::data
