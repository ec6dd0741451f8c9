/*
 * Looks up a secret in config.json first and in the secret store second. An entry outside the
 * table, a configuration that cannot be read or is no object, and a copy that is empty or not
 * usable all fall through to the store, whose answer, failure included, is returned as it is.
 */
#include "data/record_secret.hpp"

#include <array>
#include <utility>

#include "core/caller_path.hpp"
#include "data/config_store.hpp"
#include "platform/secrets/secret_store.hpp"

namespace korv::data {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kMembers{{
    {"api_key", "apiKey"},
    {"cdp_api_key_name", "cdpApiKeyName"},
    {"cdp_api_key_private_key", "cdpApiKeyPrivateKey"},
}};

}  // namespace

std::optional<std::string_view> record_secret_member(std::string_view entry) {
  for (const auto& [name, member] : kMembers)
    if (name == entry) return member;
  return std::nullopt;
}

Result<std::string> record_secret(std::string_view entry) {
  if (auto member = record_secret_member(entry)) {
    if (auto file = read_raw_config(); file && file->is_object()) {
      auto it = file->find(std::string(*member));
      if (it != file->end() && it->is_string()) {
        const auto& copy = it->get_ref<const std::string&>();
        if (!copy.empty() && paths::usable(copy)) return copy;
      }
    }
  }
  return secrets::store().get_or_empty(entry);
}

}  // namespace korv::data
