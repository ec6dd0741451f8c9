#pragma once
// One heartbeat cycle: every pending check goes to the agent as a message in
// project "default", topic "general"; each reply's STATUS and MESSAGE lines
// make a result; the results roll up into one verdict with a summary, which
// is recorded as the store's last execution, sent to the page as
// "heartbeat-response" (alerts always, OK cycles when `showOk`) and, for an
// alert, relayed to the mobile bridge. The store's lock is not held while the
// agent answers. Any failure ends the cycle with nothing recorded.
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "heartbeat/heartbeat_store.hpp"

namespace korv::heartbeat {

Status execute_cycle(AppHandle& app, HeartbeatStore& store);

// The message that asks the agent about one check.
std::string check_prompt(std::string_view check_text);

// The status ("ok", "warning", "alert", "error") and message of one reply text.
HeartbeatResult read_check_reply(std::string_view reply);

// The alert summary of a cycle's results; null when every one is "ok".
std::optional<std::string> summarize(const std::vector<HeartbeatResult>& results);

// Sends the alert on a thread of its own; nothing comes back.
void relay_alert_to_bridge(std::string title, std::string body);

}  // namespace korv::heartbeat
