#pragma once
// Streamed agent turns: the command starts a Node child of its own with
// "send-agent-message-stream", relays its progress lines to the webview as
// events while it works, and answers with the turn's AgentResponse once the
// child's output has ended. interrupt_agent hands the running child a line
// on its standard input; stop_agent kills it.
//
// Progress lines (one JSON object per line of standard output):
//   {"type":"token","content":"..."}  -> "agent-stream-token" {content, topicId}
//   {"type":"token_reset"}            -> "agent-stream-reset" {topicId}
//   {"type":"step","step":<any>}      -> "agent-stream-step"  {step, topicId}
// Every other non-empty line replaces the reply line; the last one is the
// reply envelope.
#include <optional>
#include <string>
#include <string_view>

#include "chat/chat_records.hpp"
#include "core/app_handle.hpp"
#include "core/result.hpp"

namespace korv::chat {

inline constexpr std::string_view kTokenEvent = "agent-stream-token";
inline constexpr std::string_view kResetEvent = "agent-stream-reset";
inline constexpr std::string_view kStepEvent = "agent-stream-step";

// What one line of the child's standard output (without its line end) is.
struct StreamLine {
  enum class Kind {
    Skip,   // an empty line, or a progress line that yields nothing
    Event,  // a progress line: emit `event` with `payload`
    Reply,  // a candidate for the reply line
  } kind = Kind::Skip;
  std::string_view event;
  std::string payload;  // compact JSON, keys ascending
};
StreamLine classify_stream_line(std::string_view line, std::string_view topic_id);

// {"intent":..,"message":..,"type":"interrupt"} followed by "\n".
std::string interrupt_line(std::string_view intent, std::string_view message);

Result<AgentResponse> send_agent_message_stream(const std::string& project_id, const std::string& topic_id,
                                                const std::string& message,
                                                const std::optional<std::string>& working_directory,
                                                const std::optional<std::string>& model_override,
                                                const std::optional<std::string>& provider_override, AppHandle& app);
Status stop_agent();
Status interrupt_agent(const std::string& intent, const std::string& message);

}  // namespace korv::chat
