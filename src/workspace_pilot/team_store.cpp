#include "workspace_pilot/team_store.hpp"

#include "core/store_door.hpp"
#include "node/node_api.hpp"

namespace korv::workspace_pilot {

// The user's Team connections, kept by the Node program: these four are
// their door.
Result<Json> team_store_get() {
  store_door::read(Store::Team);
  return node::call_data<Json>({"team-store-get"});
}
// The connection holds the Team's access token: through the private spill
// file, never on the command line that every local user can read.
Result<Json> team_store_add(const std::string& connection_json) {
  store_door::change(Store::Team);
  return node::call_data<Json>({"team-store-add", connection_json}, node::kParseResponse, {{1, node::Road::Secret}});
}
Result<Json> team_store_remove(const std::string& team_id) {
  store_door::change(Store::Team);
  return node::call_data<Json>({"team-store-remove", team_id});
}
Result<Json> team_store_switch(const std::string& team_id) {
  store_door::change(Store::Team);
  return node::call_data<Json>({"team-store-switch", team_id});
}

}  // namespace korv::workspace_pilot
