#pragma once
// The owner's commands around the host this computer runs: the address that
// invitations carry, and the two-client check.
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::workspace_pilot {

// Sets (or, for a blank address, clears) the hosted connection's invitation
// address after checking the host answers there; the status document after.
Result<OrderedJson> invitation_address(std::string business_id, std::string workspace_id, std::string address);

// Enrols a disposable second device, has it and the owner create, see and
// complete a task, then removes the task and the device. {"message"} or a
// message; nothing is written on this computer.
Result<OrderedJson> pilot_check(std::string business_id, std::string workspace_id);

}  // namespace korv::workspace_pilot
