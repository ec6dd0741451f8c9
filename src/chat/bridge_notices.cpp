#include "chat/bridge_notices.hpp"

#include <memory>
#include <mutex>

namespace korv::chat {
namespace {

std::mutex notifier_mutex;
std::shared_ptr<const BridgeNotifier>& notifier_slot() {
  static auto* slot = new std::shared_ptr<const BridgeNotifier>(std::make_shared<BridgeNotifier>());
  return *slot;
}

std::shared_ptr<const BridgeNotifier> current() {
  std::lock_guard lock(notifier_mutex);
  return notifier_slot();
}

}  // namespace

void set_bridge_notifier(BridgeNotifier notifier) {
  auto next = std::make_shared<const BridgeNotifier>(std::move(notifier));
  std::lock_guard lock(notifier_mutex);
  notifier_slot() = std::move(next);
}

void notify_bridge_history_updated(const std::string& project_id, const std::string& topic_id) {
  auto n = current();
  if (n->history_updated) n->history_updated(project_id, topic_id);
}

void notify_bridge_confirm_required(const Json& needs_confirmation, const std::string& project_id,
                                    const std::string& topic_id) {
  auto n = current();
  if (n->confirm_required) n->confirm_required(needs_confirmation, project_id, topic_id);
}

void notify_bridge_after_turn(const std::optional<Json>& needs_confirmation, const std::string& project_id,
                              const std::string& topic_id) {
  if (needs_confirmation) notify_bridge_confirm_required(*needs_confirmation, project_id, topic_id);
  else notify_bridge_history_updated(project_id, topic_id);
}

}  // namespace korv::chat
