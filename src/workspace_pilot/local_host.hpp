#pragma once
// The owner's local workspace host: the Node program in its
// "workspace-pilot-host" mode, started for one business in
// workspace-hosts/<id>/ of the data folder.
//
// The host is not tracked in any process-wide slot: it keeps serving after
// the program exits, and the next start re-attaches to it through the saved
// address and the control token instead of starting a second one; when that
// fails, the new host gets a new control token. Only the start-up time-out
// kills it.
#include <chrono>
#include <functional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::workspace_pilot {

// Starts or re-attaches the host and saves the owner's connection; answers
// its status document. `access_token` is not read.
Result<OrderedJson> start(std::string business_id, std::string access_token);
// The last 32768 bytes of the host's log, invalid UTF-8 replaced.
Result<std::string> host_log(std::string business_id);

namespace testing {
// Replaces the 20-second wait for the host's first line (zero restores it).
// `counted_from`, when given, runs just before that wait begins, so that a
// test can let the limit count from an event of its own (the host has read
// its start line) rather than from the start of the host.
void set_host_start_limit(std::chrono::milliseconds limit, std::function<void()> counted_from = {});
}  // namespace testing

}  // namespace korv::workspace_pilot
