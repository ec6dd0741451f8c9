#pragma once
// The application's own Python runtime: `python3` in `bundled-python` beside
// the executable, else in `bundled-python` of the resource folder. The Node
// program's children learn it through the child environment (registered by
// the Team workspace's commands) and the e-mail children run on it.
#include <optional>
#include <string>

#include "node/node_location.hpp"

namespace korv::workspace_pilot {

std::optional<std::string> find_bundled_python_main(const node::LocationInputs& where);
std::optional<std::string> find_bundled_python_main();

}  // namespace korv::workspace_pilot
