#pragma once
#include <string>
#include <vector>

#include "core/result.hpp"

namespace korv::webview {

// The arguments this process was started with (argv[0] included).
std::vector<std::string> current_arguments();

// Replaces the process with a fresh start of the same program, arguments and
// environment. Returns only when that fails.
Status replace_process();

}  // namespace korv::webview
