#include "dispatch/command_table.hpp"
#include "node/node_environment.hpp"
#include "website/website_build.hpp"
#include "website/website_targets.hpp"

namespace korv::website {

void register_commands(CommandTable& t) {
  // A build renders the templates of the resource folder into the folder the
  // request names, which may be one of the user's or a business's own. The
  // templates themselves belong to the installation: no store of ours.
  t.async("website_build", {"req"}, &website_build).changes(Store::UserFiles | Store::BusinessFiles);
  t.async("get_website_template_manifest", {"templateId"}, &get_website_template_manifest).touches_nothing();
  t.async("list_website_templates", {}, &list_website_templates).touches_nothing();
  node::env::set_website_target_injector(&apply_active_website_target_overrides_to_command);
}

}  // namespace korv::website
