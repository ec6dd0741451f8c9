#pragma once
// The two documents that korv_config_writer saves in turn ('B' first, then
// 'A'), of different sizes and large enough for the config writer's size
// guard.
#include <string>

#include <fmt/format.h>

#include "core/json.hpp"

namespace korv::test {

inline Json config_writer_document(char which) {
  Json doc = Json::object();
  doc["which"] = std::string(1, which);
  const std::size_t members = which == 'A' ? 40 : 400;
  for (std::size_t i = 0; i < members; ++i) doc[fmt::format("key{:04}", i)] = std::string(64, which);
  return doc;
}

}  // namespace korv::test
