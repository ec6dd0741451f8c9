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

}  // namespace

Result<PreparedArgs> prepare_args(std::vector<std::string> args, const ArgRoads& roads) {
  PreparedArgs out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    Result<SpilledArg> spilled;
    switch (road_of(i, roads)) {
      case Road::Reference:
        continue;
      case Road::Rule:
        spilled = spill_if_needed(args[i], ARG_INLINE_MAX);
        break;
      case Road::Long:
        spilled = spill_if_needed(args[i], SPILL_THRESHOLD);
        break;
      case Road::Secret:
        spilled = spill_whole(args[i]);
        break;
    }
    if (!spilled) return fail("Failed to write an argument to a temporary file: {}", spilled.error());
    if (!spilled->file) continue;
    auto spill = std::make_shared<ScopedSpill>(std::move(*spilled));
    args[i] = spill->arg();
    out.spills_.push_back(std::move(spill));
  }
  out.args_ = std::move(args);
  return out;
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
  return prepare_args(std::move(args), line_roads);
}

}  // namespace korv::node
