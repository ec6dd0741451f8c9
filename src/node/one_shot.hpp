#pragma once
// The one-shot runner alone: one child for this call whatever the routing
// table says, with the full child environment (benchmarks, diagnostics).
// Callers use run_node_api.
#include <string>
#include <vector>

#include "core/result.hpp"

namespace korv::node {

Result<std::string> run_one_shot(const std::vector<std::string>& args);

}  // namespace korv::node
