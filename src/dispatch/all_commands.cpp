/*
 * Builds the program's command table by handing one empty table to each subsystem's
 * register_commands in turn. The functions are declared here by hand instead of through subsystem
 * headers, so this file depends on nothing but their shared signature, and a declared function
 * that is called but defined nowhere fails at link time. Whatever the registrations add is found
 * later by exact name through CommandTable::find.
 */
#include "dispatch/all_commands.hpp"

// Each subsystem folder registers its own commands; add one line per subsystem.
namespace korv::dispatch { void register_commands(CommandTable&); }
namespace korv::data { void register_commands(CommandTable&); }
namespace korv::node { void register_commands(CommandTable&); }
namespace korv::credentials { void register_commands(CommandTable&); }
namespace korv::chat { void register_commands(CommandTable&); }
namespace korv::plugins { void register_commands(CommandTable&); }
namespace korv::website { void register_commands(CommandTable&); }
namespace korv::accounting { void register_commands(CommandTable&); }
namespace korv::crm { void register_commands(CommandTable&); }
namespace korv::scheduling { void register_commands(CommandTable&); }
namespace korv::continuous_ops { void register_commands(CommandTable&); }
namespace korv::heartbeat { void register_commands(CommandTable&); }
namespace korv::agents { void register_commands(CommandTable&); }
namespace korv::workspace_pilot { void register_commands(CommandTable&); }
namespace korv::customer_service_control { void register_commands(CommandTable&); }
namespace korv::hardware { void register_commands(CommandTable&); }
namespace korv::tasks { void register_commands(CommandTable&); }
namespace korv::bridge { void register_commands(CommandTable&); }
namespace korv::tunnel { void register_commands(CommandTable&); }
namespace korv::social { void register_commands(CommandTable&); }
namespace korv::news { void register_commands(CommandTable&); }
namespace korv::trading { void register_commands(CommandTable&); }
namespace korv::file_browser { void register_commands(CommandTable&); }
namespace korv::terminal { void register_commands(CommandTable&); }
namespace korv::voice { void register_commands(CommandTable&); }
namespace korv::backup { void register_commands(CommandTable&); }
namespace korv::native_browser { void register_commands(CommandTable&); }

namespace korv {

// A std::logic_error from a registration passes straight through, so no partial table is returned:
// insert throws for a name already taken, even by another subsystem, and check_keys when, say, two
// keys are given for a body with one payload argument.
CommandTable build_command_table() {
  CommandTable table;
  // A subsystem needs its call here as well as its declaration above: with the declaration alone
  // the code still builds, but find returns null for its commands.
  dispatch::register_commands(table);
  data::register_commands(table);
  node::register_commands(table);
  credentials::register_commands(table);
  chat::register_commands(table);
  plugins::register_commands(table);
  website::register_commands(table);
  accounting::register_commands(table);
  crm::register_commands(table);
  scheduling::register_commands(table);
  continuous_ops::register_commands(table);
  heartbeat::register_commands(table);
  agents::register_commands(table);
  workspace_pilot::register_commands(table);
  customer_service_control::register_commands(table);
  hardware::register_commands(table);
  tasks::register_commands(table);
  bridge::register_commands(table);
  tunnel::register_commands(table);
  social::register_commands(table);
  news::register_commands(table);
  trading::register_commands(table);
  file_browser::register_commands(table);
  terminal::register_commands(table);
  voice::register_commands(table);
  backup::register_commands(table);
  native_browser::register_commands(table);
  // A CommandTable::Defaults refers to the table it was made on, so a registration must let its
  // own end before it returns; otherwise its defaults would also reach the next subsystem's
  // commands.
  return table;
}

}  // namespace korv
