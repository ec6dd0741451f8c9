#include "scheduling/node_args.hpp"

namespace korv::scheduling {

PlainArgs::PlainArgs(std::vector<std::string> args) : args_(std::move(args)) {
  for (std::size_t i = 1; i < args_.size(); ++i) {
    if (!args_[i].starts_with(SPILL_MARKER)) continue;
    auto spill = std::make_unique<ScopedSpill>(args_[i]);
    args_[i] = spill->arg();
    spills_.push_back(std::move(spill));
  }
}

}  // namespace korv::scheduling
