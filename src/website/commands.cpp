#include "app/command_table.hpp"
#include "node/node_environment.hpp"
#include "website/website_targets.hpp"

namespace korv::website {

void register_commands(CommandTable& t) {
  node::env::set_website_target_injector(&apply_active_website_target_overrides_to_command);
}

}  // namespace korv::website
