#pragma once
// Lists of names that the credential code keeps in "config.json"
// (`skillCredKeys`, `providerKeys`, `oauthProviders`): arrays whose string
// members count; other members are kept when a list is rewritten.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::credentials {

// The string members of the array under `key`; [] when missing or not an array.
std::vector<std::string> string_members(const Json& config, std::string_view key);

// The same read from "config.json"; [] when it cannot be read.
std::vector<std::string> config_string_list(std::string_view key);

// A member of "config.json" as text, "" when missing, not text or unreadable.
std::string config_text(std::string_view key);

enum class ListChange { Add, Remove };

// Adds `name` at the end (once) or drops every string member equal to it,
// through the locked read-modify-write of "config.json". A file that does not
// parse is left as it is and the reader's error is the answer.
Status update_config_list(std::string_view key, std::string_view name, ListChange change);

}  // namespace korv::credentials
