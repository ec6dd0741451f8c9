#pragma once
// A command table checked against rows written from what each command must
// be: its name, mode and argument keys (and, where asked, whether its body
// runs off the window's thread).
//
//   using enum CommandMode;
//   test::expect_commands(ipc.table(), {{"get_config", Sync, {}}, {"save_config", Sync, {"config"}}});
#include <string>
#include <vector>

#include "dispatch/command_table.hpp"

namespace korv::test {

struct CommandRow {
  std::string name;
  CommandMode mode;
  std::vector<std::string> keys;
  bool off_window = false;
};

struct CommandCheck {
  // The table holds these commands and no others.
  bool whole_table = true;
  // off_window is compared too.
  bool placement = false;
};

// Reports each difference as a test failure.
void expect_commands(const CommandTable& table, const std::vector<CommandRow>& rows, CommandCheck check = {});

}  // namespace korv::test
