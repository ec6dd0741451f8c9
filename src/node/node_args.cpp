#include "node/node_args.hpp"

#include "node/json_line_args.hpp"
#include "node/spill.hpp"

namespace korv::node {
namespace {

Road road_of(std::size_t index, const ArgRoads& roads) {
  for (const auto& r : roads)
    if (r.index == index) return r.road;
  return Road::Rule;
}

// Where a text goes: on a command line, which every local user may read,
// each caller's text goes through a private file whatever its length (an
// empty one says nothing and stays); a JSON line to a worker's standard
// input is private already and keeps the length rule.
Result<SpilledArg> route(const std::string& text, Road road, bool command_line) {
  switch (road) {
    case Road::Reference:
      return SpilledArg{};
    case Road::Rule:
    case Road::Long:
      if (command_line) return text.empty() ? SpilledArg{} : spill_whole(text);
      return spill_if_needed(text, road == Road::Long ? SPILL_THRESHOLD : ARG_INLINE_MAX);
    case Road::Secret:
      return spill_whole(text);
  }
  return SpilledArg{};
}

}  // namespace

Result<PreparedArgs> prepare_args_for(std::vector<std::string> args, const ArgRoads& roads, bool command_line) {
  PreparedArgs out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    Result<SpilledArg> spilled = route(args[i], road_of(i, roads), command_line);
    if (!spilled) return fail("Failed to write an argument to a temporary file: {}", spilled.error());
    if (!spilled->file) continue;
    auto spill = std::make_shared<ScopedSpill>(std::move(*spilled));
    args[i] = spill->arg();
    out.spills_.push_back(std::move(spill));
  }
  out.args_ = std::move(args);
  return out;
}

Result<PreparedArgs> prepare_args(std::vector<std::string> args, const ArgRoads& roads) {
  return prepare_args_for(std::move(args), roads, true);
}

Result<PreparedArgs> prepare_json_line_args(std::vector<std::string> args, const ArgRoads& roads) {
  // The command-line rule, told which texts a JSON line can carry as they are.
  ArgRoads line_roads;
  for (std::size_t i = 1; i < args.size(); ++i) {
    Road road = road_of(i, roads);
    if (road == Road::Reference || road == Road::Secret) {
      line_roads.push_back({i, road});
    } else if (args[i].starts_with(SPILL_MARKER)) {
      line_roads.push_back({i, Road::Secret});
    } else if (road == Road::Long && args[i].size() > SPILL_THRESHOLD) {
      line_roads.push_back({i, Road::Long});
    } else {
      line_roads.push_back({i, Road::Reference});
    }
  }
  return prepare_args_for(std::move(args), line_roads, false);
}

}  // namespace korv::node
