#pragma once
// Resetting the data folder, and the developer's own copy of it in
// `dev-backup` (which the reset keeps). The developer commands act only when
// KORV_DEV is exactly "1".
#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::node {

bool is_dev_mode();
Status reset_app_data();
Status dev_backup_config();
Status dev_restore_config();
bool dev_has_backup();
// {"exists": false} or {"exists": true, "modifiedUnix": seconds}.
Result<OrderedJson> dev_backup_info();

}  // namespace korv::node
