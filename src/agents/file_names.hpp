#pragma once
// Agent ids and reference file names become file names in the Node program,
// so a text that cannot name a file (core/caller_path.hpp) never reaches it.
#include <string_view>

namespace korv::agents {

inline constexpr std::string_view kInvalidAgentId = "Invalid agent id: it holds a NUL byte";
inline constexpr std::string_view kInvalidFileName = "Invalid reference file name: it holds a NUL byte";

}  // namespace korv::agents
