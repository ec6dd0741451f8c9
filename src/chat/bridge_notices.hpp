#pragma once
// The two notices a chat turn sends to the mobile bridge. Each returns at
// once; the bridge sends it on a thread of its own and no result or failure
// comes back. Until the bridge plugs itself in they go nowhere.
//
//   chat::set_bridge_notifier({.history_updated = ..., .confirm_required = ...});
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace korv::chat {

struct BridgeNotifier {
  std::function<void(const std::string& project_id, const std::string& topic_id)> history_updated;
  // The response's `needsConfirmation` value as it came.
  std::function<void(const Json& needs_confirmation, const std::string& project_id, const std::string& topic_id)>
      confirm_required;
};

// Replaces the notifier (an empty member: that notice goes nowhere).
void set_bridge_notifier(BridgeNotifier notifier);

void notify_bridge_history_updated(const std::string& project_id, const std::string& topic_id);
void notify_bridge_confirm_required(const Json& needs_confirmation, const std::string& project_id,
                                    const std::string& topic_id);

// After a successful agent turn: the confirmation notice when the response
// asks for one, else the history notice.
void notify_bridge_after_turn(const std::optional<Json>& needs_confirmation, const std::string& project_id,
                              const std::string& topic_id);

}  // namespace korv::chat
