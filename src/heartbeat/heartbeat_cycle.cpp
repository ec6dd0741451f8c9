#include "heartbeat/heartbeat_cycle.hpp"

#include <re2/re2.h>


#include "bridge/bridge_alerts.hpp"
#include "core/unicode_space.hpp"
#include "scheduling/scheduler_world.hpp"

namespace korv::heartbeat {
namespace {

constexpr std::string_view kPoisoned = "Heartbeat lock poisoned";

#define KORV_WS R"([\t\n\x{0B}\x{0C}\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])"
const RE2& status_pattern() {
  static const RE2 re("(?i)STATUS:" KORV_WS "*(OK|WARNING|ALERT|ERROR)");
  return re;
}
const RE2& message_pattern() {
  static const RE2 re("(?i)MESSAGE:" KORV_WS "*(.+)");
  return re;
}
#undef KORV_WS

bool all_ok(const std::vector<HeartbeatResult>& results) {
  for (const auto& r : results)
    if (r.status != "ok") return false;
  return true;
}

std::uint64_t issues(const std::vector<HeartbeatResult>& results) {
  std::uint64_t n = 0;
  for (const auto& r : results) n += r.status != "ok";
  return n;
}

}  // namespace

std::string check_prompt(std::string_view check_text) {
  return fmt::format(
      "Perform this heartbeat check:\n"
      "\n"
      "Check: {}\n"
      "\n"
      "Instructions:\n"
      "1. Evaluate the current status of this check\n"
      "2. Determine if this is OK, WARNING, or ALERT\n"
      "3. Provide a brief message (1-2 sentences)\n"
      "\n"
      "Respond in this exact format:\n"
      "STATUS: [OK|WARNING|ALERT|ERROR]\n"
      "MESSAGE: [Your brief message]\n"
      "\n"
      "If you cannot perform this check or lack the necessary information, respond with:\n"
      "STATUS: ERROR\n"
      "MESSAGE: Cannot perform check - [reason]\n"
      "\n"
      "Start your evaluation now:",
      check_text);
}

HeartbeatResult read_check_reply(std::string_view reply) {
  HeartbeatResult result;
  const re2::StringPiece text(reply.data(), reply.size());
  re2::StringPiece word;
  // The four words start with four different letters, none with a non-ASCII
  // case variant: the first letter names the word.
  if (RE2::PartialMatch(text, status_pattern(), &word)) {
    switch (word[0] | 0x20) {
      case 'o': result.status = "ok"; break;
      case 'w': result.status = "warning"; break;
      case 'a': result.status = "alert"; break;
      default: result.status = "error"; break;
    }
  } else {
    result.status = "error";
  }
  re2::StringPiece message;
  if (RE2::PartialMatch(text, message_pattern(), &message))
    result.message = std::string(unicode::trim_unicode_space(std::string_view(message.data(), message.size())));
  return result;
}

std::optional<std::string> summarize(const std::vector<HeartbeatResult>& results) {
  if (all_ok(results)) return std::nullopt;
  std::string summary = fmt::format("{} issue(s) detected:", issues(results));
  for (const auto& r : results) {
    if (r.status == "ok") continue;
    summary += fmt::format("\n  {}: {}", r.check_id, r.message ? *r.message : r.status);
  }
  return summary;
}

void relay_alert_to_bridge(std::string title, std::string body) {
  auto send = [title = std::move(title), body = std::move(body)] {
    (void)bridge::bridge_broadcast_alert("heartbeat", title, body);
  };
  (void)scheduling::start_detached(std::move(send));
}

Status execute_cycle(AppHandle& app, HeartbeatStore& store) {
  const HeartbeatWorld& world = store.world();
  std::vector<HeartbeatCheck> checks;
  {
    auto inner = store.lock();
    if (!inner) return fail(std::move(inner.error()));
    for (const auto& check : (*inner)->checks)
      if (check.pending) checks.push_back(check);
  }
  if (checks.empty()) return {};

  HeartbeatExecution execution;
  execution.id = fmt::format("hb-{}", world.utc_ms() / 1000);
  execution.start_time = world.utc_ms();
  execution.status = "running";
  execution.checks = checks.size();

  std::vector<HeartbeatResult> results;
  for (const auto& check : checks) {
    auto reply = world.node({"send-agent-message", "default", "general", check_prompt(check.text), ""});
    if (!reply) return fail("Heartbeat check failed: {}", reply.error());
    auto doc = json::parse(*reply);
    if (!doc) return fail("Failed to parse agent response JSON: {}", doc.error());
    const Json* response = nullptr;
    if (doc->is_object())
      if (auto data = doc->find("data"); data != doc->end() && data->is_object())
        if (auto r = data->find("response"); r != data->end() && r->is_string()) response = &*r;
    if (!response) return fail("Agent response missing");
    HeartbeatResult result = read_check_reply(response->get_ref<const std::string&>());
    result.check_id = check.id;
    result.timestamp = world.utc_ms();
    result.target = check.target;
    result.channel = check.channel;
    results.push_back(std::move(result));
  }

  HeartbeatResponse outcome;
  const bool ok = all_ok(results);
  outcome.status = ok ? "HEARTBEAT_OK" : "HEARTBEAT_ALERT";
  outcome.summary = summarize(results);
  outcome.results = std::move(results);
  outcome.timestamp = world.utc_ms();

  execution.status = "complete";
  execution.end_time = world.utc_ms();
  execution.alerts = issues(outcome.results);
  execution.response = outcome;

  auto inner = store.lock();
  if (!inner) return fail(std::string(kPoisoned));
  (*inner)->last_execution = std::move(execution);
  if (!ok || (*inner)->config.show_ok) app.emit("heartbeat-response", json::write(outcome));
  if (!ok) world.relay_alert("\xF0\x9F\x93\xA1 Business Pulse Alert", *outcome.summary);
  return {};
}

}  // namespace korv::heartbeat
