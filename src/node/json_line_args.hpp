#pragma once
// The rule of node_args.hpp for a persistent worker's JSON request line,
// which carries NUL bytes (escaped) and texts of any length: there only a
// text with the "@kvmsg:" marker at its start must go through a file (and a
// Secret one always does), since the worker would read the file it names.
#include "node/node_args.hpp"

namespace korv::node {

Result<PreparedArgs> prepare_json_line_args(std::vector<std::string> args, const ArgRoads& roads = {});

}  // namespace korv::node
