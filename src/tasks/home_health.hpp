#pragma once
// The health check-in list: the one task command that computes a value of
// its own before forwarding.
#include <cstdint>
#include <optional>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::tasks {

// Absent asks for 14 entries; the Node program is always asked for 1 to 365.
std::uint32_t effective_health_limit(std::optional<std::uint32_t> limit);

Result<Json> home_health_list(std::optional<std::uint32_t> limit);

}  // namespace korv::tasks
