#pragma once
// Whether this computer runs the local server workers (scheduler, bridge,
// tunnel, voice relay, task transfer). Worked out afresh from disk on every call.
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::runtime_mode {

// Allowed, or refused with the reason.
Status allow_local_workers();
// Also requires the selected business to be hosted on this computer.
Result<bool> allow_selected_business_workers();

// ".korv": the data folder's name inside the home folder.
std::string profile_name();
// "korvane": the service of every entry of the system in the OS secret store.
std::string credential_service();

// The `runtime_mode_status` record:
// {accountScoped, businessTaskTransferVersion, clientOnly, localWorkersAllowed}.
Json status();

}  // namespace korv::runtime_mode
