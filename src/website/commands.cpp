#include "app/command_table.hpp"
#include "node/node_environment.hpp"
#include "website/website_build.hpp"
#include "website/website_targets.hpp"

namespace korv::website {

void register_commands(CommandTable& t) {
  t.async("website_build", {"req"}, &website_build);
  t.async("get_website_template_manifest", {"templateId"}, &get_website_template_manifest);
  t.async("list_website_templates", {}, &list_website_templates);
  node::env::set_website_target_injector(&apply_active_website_target_overrides_to_command);
}

}  // namespace korv::website
