#pragma once
#include "dispatch/command_table.hpp"

namespace korv {
// The whole command table, assembled once at start from every subsystem.
CommandTable build_command_table();
}  // namespace korv
