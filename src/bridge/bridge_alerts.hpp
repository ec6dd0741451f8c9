#pragma once
// Alerts for the paired mobile devices, sent through the mobile bridge's
// admin endpoint. The scheduler (owner-approval alerts) and the heartbeat
// (pulse alerts) raise them; the bridge plugs its sender in when it registers
// its commands. Until then an alert goes nowhere and counts as sent.
//
//   bridge::set_bridge_alert_sender([](const bridge::BridgeAlert& a) -> Status { ... });
//   (void)bridge::bridge_broadcast_alert("heartbeat", title, summary);
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::bridge {

struct BridgeAlert {
  std::string type;   // "system", "heartbeat"
  std::string title;
  std::string body;
  std::optional<std::string> job_id;
  std::optional<Json> data;
};

// Sends one alert on the calling thread; the error is the bridge's answer.
using BridgeAlertSender = std::function<Status(const BridgeAlert& alert)>;

// Replaces the sender (null: alerts go nowhere again).
void set_bridge_alert_sender(BridgeAlertSender sender);

// The installed sender's outcome, or success when none is installed.
Status bridge_broadcast_alert(std::string type, std::string title, std::string body,
                              std::optional<std::string> job_id = std::nullopt,
                              std::optional<Json> data = std::nullopt);

}  // namespace korv::bridge
