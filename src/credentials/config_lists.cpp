/*
 * Reads and rewrites name lists in the raw JSON config; the readers turn a failed read into an
 * empty answer, while the writer returns the update's status.
 */
#include "credentials/config_lists.hpp"

#include "data/config_store.hpp"

namespace korv::credentials {

std::vector<std::string> string_members(const Json& config, std::string_view key) {
  std::vector<std::string> names;
  if (!config.is_object()) return names;
  auto it = config.find(std::string(key));
  if (it == config.end() || !it->is_array()) return names;
  for (const auto& member : *it) {
    if (member.is_string()) names.push_back(member.get<std::string>());
  }
  return names;
}

std::vector<std::string> config_string_list(std::string_view key) {
  auto config = data::read_raw_config();
  if (!config) return {};
  return string_members(*config, key);
}

std::string config_text(std::string_view key) {
  auto config = data::read_raw_config();
  if (!config || !config->is_object()) return "";
  auto it = config->find(std::string(key));
  if (it == config->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Status update_config_list(std::string_view key, std::string_view name, ListChange change) {
  return data::update_config([&](Json& config) -> Status {
    // Replaces a non-object root, because setting a member by key below needs an object.
    if (!config.is_object()) config = Json::object();
    Json list = Json::array();
    // Works on a copy; a value under the key that is not an array counts as an empty list and is
    // overwritten.
    if (auto it = config.find(std::string(key)); it != config.end() && it->is_array()) list = *it;
    Json kept = Json::array();
    bool present = false;
    for (auto& member : list) {
      // The type test must come first, since get_ref throws on a member that is not a string.
      bool same = member.is_string() && member.get_ref<const std::string&>() == name;
      present = present || same;
      // Removing "a" from ["a", 7, "b", "a"] leaves [7, "b"]; adding "a" to it changes nothing,
      // duplicates included.
      if (change == ListChange::Remove && same) continue;
      kept.push_back(std::move(member));
    }
    if (change == ListChange::Add && !present) kept.push_back(std::string(name));
    // Runs even when nothing matched, so removing from a missing list leaves an empty array under
    // the key.
    config[std::string(key)] = std::move(kept);
    return {};
  });
}

}  // namespace korv::credentials
