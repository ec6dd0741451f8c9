#pragma once
// The records of the agents commands. The Node program owns the agents, their
// dispatch history and the reference files; these records only carry them.
//
// Every record is read from a parsed value (json::from_value): an object whose
// unknown members are skipped, or an array holding the fields in declared
// order (every position needed, null in an optional one). An optional member
// given as null is absent, and an absent one is left out when the record is
// written, so a record read and written again loses what it does not know.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.hpp"

namespace korv::agents {

using TextList = std::vector<std::string>;

// An agent as the Node program answers it.
struct AgentRecord {
  std::string id;
  std::string name;
  std::optional<std::string> title;
  std::string model;
  std::optional<std::string> provider;
  std::string persona;
  std::optional<std::string> role;
  std::optional<TextList> allowed_tools;
  std::optional<std::string> avatar_url;
  std::optional<std::string> gender;
  std::optional<std::string> voice;
  std::optional<bool> preset;
  std::optional<TextList> reference_files;
  std::optional<std::string> heygen_avatar_id;
  std::optional<Json> heygen_avatar_variants;  // any value; null reads as absent
  std::optional<std::string> heygen_voice_id;
  std::string created_at;
};

// The `request` of agent_create: `role` and `preset` are set only here.
struct CreateAgentRequest {
  std::string name;
  std::optional<std::string> title;
  std::string model;
  std::string persona;
  std::optional<std::string> role;
  std::optional<std::string> provider;
  std::optional<TextList> allowed_tools;
  std::optional<std::string> avatar_url;
  std::optional<std::string> gender;
  std::optional<std::string> voice;
  std::optional<bool> preset;
};

// The `request` of agent_update: names the agent by `id`; only an update sets
// `referenceFiles` and `heygenAvatarVariants`.
struct UpdateAgentRequest {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> title;
  std::optional<std::string> model;
  std::optional<std::string> persona;
  std::optional<std::string> provider;
  std::optional<TextList> allowed_tools;
  std::optional<std::string> avatar_url;
  std::optional<std::string> gender;
  std::optional<std::string> voice;
  std::optional<TextList> reference_files;
  std::optional<Json> heygen_avatar_variants;
};

// One task handed to an agent and what came back; four texts, held as given.
struct DispatchHistoryEntry {
  std::string id;
  std::string task;
  std::string result;
  std::string timestamp;
};

// One reference file as the Node program reports it.
struct ReferenceFileInfo {
  std::string filename;
  std::uint64_t size = 0;
  std::string modified;
};

}  // namespace korv::agents

template <>
struct korv::json::Record<korv::agents::AgentRecord> {
  using T = korv::agents::AgentRecord;
  static constexpr std::string_view name = "AgentRecord";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field_skip_none("title", &T::title), field("model", &T::model),
      field_skip_none("provider", &T::provider), field("persona", &T::persona), field_skip_none("role", &T::role),
      field_skip_none("allowedTools", &T::allowed_tools), field_skip_none("avatarUrl", &T::avatar_url),
      field_skip_none("gender", &T::gender), field_skip_none("voice", &T::voice),
      field_skip_none("preset", &T::preset), field_skip_none("referenceFiles", &T::reference_files),
      field_skip_none("heygenAvatarId", &T::heygen_avatar_id),
      field_skip_none("heygenAvatarVariants", &T::heygen_avatar_variants),
      field_skip_none("heygenVoiceId", &T::heygen_voice_id), field("createdAt", &T::created_at));
};

template <>
struct korv::json::Record<korv::agents::CreateAgentRequest> {
  using T = korv::agents::CreateAgentRequest;
  static constexpr std::string_view name = "CreateAgentRequest";
  static constexpr auto fields = std::make_tuple(
      field("name", &T::name), field("title", &T::title), field("model", &T::model), field("persona", &T::persona),
      field("role", &T::role), field("provider", &T::provider), field("allowedTools", &T::allowed_tools),
      field("avatarUrl", &T::avatar_url), field("gender", &T::gender), field("voice", &T::voice),
      field("preset", &T::preset));
};

template <>
struct korv::json::Record<korv::agents::UpdateAgentRequest> {
  using T = korv::agents::UpdateAgentRequest;
  static constexpr std::string_view name = "UpdateAgentRequest";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("title", &T::title), field("model", &T::model),
      field("persona", &T::persona), field("provider", &T::provider), field("allowedTools", &T::allowed_tools),
      field("avatarUrl", &T::avatar_url), field("gender", &T::gender), field("voice", &T::voice),
      field("referenceFiles", &T::reference_files), field("heygenAvatarVariants", &T::heygen_avatar_variants));
};

template <>
struct korv::json::Record<korv::agents::DispatchHistoryEntry> {
  using T = korv::agents::DispatchHistoryEntry;
  static constexpr std::string_view name = "DispatchHistoryEntry";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("task", &T::task),
                                                 field("result", &T::result), field("timestamp", &T::timestamp));
};

template <>
struct korv::json::Record<korv::agents::ReferenceFileInfo> {
  using T = korv::agents::ReferenceFileInfo;
  static constexpr std::string_view name = "ReferenceFileInfo";
  static constexpr auto fields =
      std::make_tuple(field("filename", &T::filename), field("size", &T::size), field("modified", &T::modified));
};
