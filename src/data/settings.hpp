#pragma once
// The two small stores the Node program keeps for the frontend: a key-value
// store of texts and the settings targets per business. Each command is one
// Node call; keys of the form "kv_gamification:<account>" belong to that
// Team account and need it verified.
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::data::settings {

inline constexpr std::string_view kAccountKeyPrefix = "kv_gamification:";

// Runs the method and answers the envelope's `data` (null when absent) when
// `success` is the JSON value true; else its `error` text, else "Unknown
// error"; "Parse error: {}" for output that is not JSON.
Result<Json> node(std::vector<std::string> args);
// The same, without the data.
Status node_ok(std::vector<std::string> args);

// The stored text (empty when the stored data is not a string).
Result<std::string> kv_get(const std::string& key);
Status kv_set(const std::string& key, const std::string& value);
Result<Json> targets_list(const std::optional<std::string>& business_id);
Result<Json> target_upsert(const Json& data, const std::optional<std::string>& business_id);
Status target_delete(const std::string& id);
Result<Json> migrate_targets(const Json& data);

}  // namespace korv::data::settings
