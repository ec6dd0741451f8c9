#pragma once
// What the data folder's own changes keep when the road out never ran them
// (Command::keep_if_unrun), and what applies it at the next start
// (data/unrun_changes.hpp): the settings as given, the PIN's new hash (the
// PIN itself is never written down), and the business list's changes.
#include "dispatch/command_table.hpp"

namespace korv::data {

void keep_unrun_settings(const CallArgs& args);
void keep_unrun_pin(const CallArgs& args);
void keep_unrun_cleared_pin(const CallArgs& args);
void keep_unrun_new_business(const CallArgs& args);
void keep_unrun_business_name(const CallArgs& args);
void keep_unrun_active_business(const CallArgs& args);

// The appliers of the kinds above.
void add_data_unrun_appliers();

}  // namespace korv::data
