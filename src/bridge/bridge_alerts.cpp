/*
 * Keeps one replaceable alert sender for the process and hands each alert to whichever is
 * installed at that moment.
 */
#include "bridge/bridge_alerts.hpp"

#include <memory>
#include <mutex>

namespace korv::bridge {
namespace {

std::mutex sender_mutex;
std::shared_ptr<const BridgeAlertSender>& sender_slot() {
  // Allocated once and never freed, so alerts raised during static destruction still find the
  // slot.
  static auto* slot = new std::shared_ptr<const BridgeAlertSender>();
  return *slot;
}

}  // namespace

void set_bridge_alert_sender(BridgeAlertSender sender) {
  auto next = sender ? std::make_shared<const BridgeAlertSender>(std::move(sender)) : nullptr;
  std::lock_guard lock(sender_mutex);
  sender_slot() = std::move(next);
}

Status bridge_broadcast_alert(std::string type, std::string title, std::string body,
                              std::optional<std::string> job_id, std::optional<Json> data) {
  // Copied under the lock but called outside it: a slow sender does not hold up a replacement, and
  // a replaced one lives until its call returns.
  std::shared_ptr<const BridgeAlertSender> sender;
  {
    std::lock_guard lock(sender_mutex);
    sender = sender_slot();
  }
  if (!sender) return {};
  return (*sender)(BridgeAlert{std::move(type), std::move(title), std::move(body), std::move(job_id), std::move(data)});
}

}  // namespace korv::bridge
