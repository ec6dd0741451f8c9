#pragma once
// The chat and skill records exchanged with the Node program. They are read
// strictly (object or array form, "missing field", "duplicate field", ...)
// and written compact in field order, an optional field not given as null.
// Only `response`, `needsConfirmation`, `messages` and `agentMessages` mean
// anything here; every other field is carried through as it came.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.hpp"

namespace korv::chat {

struct ChatResponse {
  std::string response;
};

struct Message {
  std::string role;
  std::string content;
};

struct Session {
  std::vector<Message> messages;
  std::optional<std::vector<Json>> agent_messages;
};

struct AgentStep {
  std::string id;
  std::string type;
  std::string content;
  std::int64_t timestamp = 0;
  std::optional<Json> metadata;
};

struct AgentResponse {
  std::string response;
  std::vector<AgentStep> steps;
  bool finished = false;
  // Given (any value but null, false included): a confirmation is required.
  std::optional<Json> needs_confirmation;
  std::optional<Json> usage;
};

struct SkillSummary {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> version;
  std::string source;
  std::string path;
  bool enabled = false;
  bool eligible = false;
  Json gate;  // required, null allowed
};

struct SkillDetail {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> version;
  std::string source;
  std::string path;
  bool enabled = false;
  bool eligible = false;
  Json gate;
  Json frontmatter;
  std::string body;
};

struct SkillRagQueryResult {
  Json skills;
  std::string xml;
};

}  // namespace korv::chat

template <>
struct korv::json::Record<korv::chat::ChatResponse> {
  using T = korv::chat::ChatResponse;
  static constexpr std::string_view name = "ChatResponse";
  static constexpr auto fields = std::make_tuple(field("response", &T::response));
};

template <>
struct korv::json::Record<korv::chat::Message> {
  using T = korv::chat::Message;
  static constexpr std::string_view name = "Message";
  static constexpr auto fields = std::make_tuple(field("role", &T::role), field("content", &T::content));
};

template <>
struct korv::json::Record<korv::chat::Session> {
  using T = korv::chat::Session;
  static constexpr std::string_view name = "Session";
  static constexpr auto fields =
      std::make_tuple(field("messages", &T::messages), field("agentMessages", &T::agent_messages));
};

template <>
struct korv::json::Record<korv::chat::AgentStep> {
  using T = korv::chat::AgentStep;
  static constexpr std::string_view name = "AgentStep";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("type", &T::type),
                                                 field("content", &T::content), field("timestamp", &T::timestamp),
                                                 field("metadata", &T::metadata));
};

template <>
struct korv::json::Record<korv::chat::AgentResponse> {
  using T = korv::chat::AgentResponse;
  static constexpr std::string_view name = "AgentResponse";
  static constexpr auto fields =
      std::make_tuple(field("response", &T::response), field("steps", &T::steps), field("finished", &T::finished),
                      field("needsConfirmation", &T::needs_confirmation), field("usage", &T::usage));
};

template <>
struct korv::json::Record<korv::chat::SkillSummary> {
  using T = korv::chat::SkillSummary;
  static constexpr std::string_view name = "SkillSummary";
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name), field("description", &T::description), field("version", &T::version),
                      field("source", &T::source), field("path", &T::path), field("enabled", &T::enabled),
                      field("eligible", &T::eligible), field("gate", &T::gate));
};

template <>
struct korv::json::Record<korv::chat::SkillDetail> {
  using T = korv::chat::SkillDetail;
  static constexpr std::string_view name = "SkillDetail";
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name), field("description", &T::description), field("version", &T::version),
                      field("source", &T::source), field("path", &T::path), field("enabled", &T::enabled),
                      field("eligible", &T::eligible), field("gate", &T::gate), field("frontmatter", &T::frontmatter),
                      field("body", &T::body));
};

template <>
struct korv::json::Record<korv::chat::SkillRagQueryResult> {
  using T = korv::chat::SkillRagQueryResult;
  static constexpr std::string_view name = "SkillRagQueryResult";
  static constexpr auto fields = std::make_tuple(field("skills", &T::skills), field("xml", &T::xml));
};
