#pragma once
// A conversation project and a topic inside it, as the Node program keeps
// them: read strictly from reply envelopes, written as {"id","name"}.
#include <string>
#include <tuple>

#include "core/json.hpp"

namespace korv::node {

struct Project {
  std::string id;
  std::string name;
  bool operator==(const Project&) const = default;
};

struct Topic {
  std::string id;
  std::string name;
  bool operator==(const Topic&) const = default;
};

}  // namespace korv::node

template <>
struct korv::json::Record<korv::node::Project> {
  static constexpr std::string_view name = "Project";
  static constexpr auto fields = std::make_tuple(korv::json::field("id", &korv::node::Project::id),
                                                 korv::json::field("name", &korv::node::Project::name));
};

template <>
struct korv::json::Record<korv::node::Topic> {
  static constexpr std::string_view name = "Topic";
  static constexpr auto fields = std::make_tuple(korv::json::field("id", &korv::node::Topic::id),
                                                 korv::json::field("name", &korv::node::Topic::name));
};
