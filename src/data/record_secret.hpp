#pragma once
// The settings record's three secrets (the API key and the CDP key's two
// halves) as the program hands them on: a copy in config.json, one written
// there since the start (by hand, by the file browser, by a restore), wins
// over the secret store's until the next start moves it there, so a Node
// child gets the key that get_config shows.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace korv::data {

// The member of config.json that holds a copy of the secret-store entry
// ("apiKey" for "api_key"), or nullopt for an entry of no record secret.
std::optional<std::string_view> record_secret_member(std::string_view entry);

// The entry's value: the file's copy when it is a non-empty text a child's
// environment can carry (no NUL), else the store's (empty when it holds
// none); a store that cannot be read is a failure, never an empty value.
Result<std::string> record_secret(std::string_view entry);

}  // namespace korv::data
