#include "tasks/video_research.hpp"

#include <algorithm>
#include <array>

#include "core/json.hpp"
#include "node/api_response.hpp"

namespace korv::tasks {
namespace {

// Compared as whole texts, byte for byte. Three of them ("run-session",
// "scan-status", "run-adaptation-drafts") are served by the continuous
// operations worker; the Node runner routes them itself.
constexpr std::array<std::string_view, 21> kOperations = {
    "add",           "list",          "dismiss",         "emulate",           "research",
    "open-draft",    "list-drafts",   "save-script",     "revise-plan",       "run-session",
    "scan-status",   "start-session", "list-sessions",   "archive-draft",     "restore-draft",
    "review-script", "approve-script", "list-presenters", "retry-preparation", "run-adaptation-drafts",
    "set-draft-spokesperson",
};

}  // namespace

bool is_video_research_operation(std::string_view operation) {
  return std::find(kOperations.begin(), kOperations.end(), operation) != kOperations.end();
}

Status check_video_research_operation(const forward::Texts& texts) {
  if (texts.empty() || !texts[0] || !is_video_research_operation(*texts[0]))
    return fail("Unknown video research action");
  return {};
}

Result<std::string> video_research_reply(std::string_view reply) {
  auto data = node::unwrap_json(reply, "", "Video research failed");
  if (!data) return fail(std::move(data.error()));
  return json::dump(*data);
}

}  // namespace korv::tasks
