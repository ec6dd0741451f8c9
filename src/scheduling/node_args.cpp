#include "scheduling/node_args.hpp"

#include <algorithm>
#include <limits>

namespace korv::scheduling {

Result<NodeArgs> NodeArgs::make(std::vector<std::string> args, std::initializer_list<std::size_t> long_spilled) {
  NodeArgs out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const bool spills_long = std::find(long_spilled.begin(), long_spilled.end(), i) != long_spilled.end();
    const std::size_t threshold = spills_long ? SPILL_THRESHOLD : std::numeric_limits<std::size_t>::max();
    auto spilled = spill_if_needed(args[i], threshold);
    if (!spilled) return fail("Failed to write an argument to a temporary file: {}", spilled.error());
    if (!spilled->file) continue;
    auto spill = std::make_shared<ScopedSpill>(std::move(*spilled));
    args[i] = spill->arg();
    out.spills_.push_back(std::move(spill));
  }
  out.args_ = std::move(args);
  return out;
}

}  // namespace korv::scheduling
