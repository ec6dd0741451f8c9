#pragma once
// The user's store of Team connections lives in the Node program; these are
// its four calls. The answer is the reply's `data` whenever it is there and
// not null (whatever `success` says), else its `error`, else "Unknown error".
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::workspace_pilot {

Result<Json> team_store_get();
Result<Json> team_store_add(const std::string& connection_json);
Result<Json> team_store_remove(const std::string& team_id);
Result<Json> team_store_switch(const std::string& team_id);

}  // namespace korv::workspace_pilot
