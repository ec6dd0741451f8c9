#include "platform/secrets/libsecret_store.hpp"

#include <libsecret/secret.h>

#include <mutex>

#include <fmt/format.h>

#include "core/caller_path.hpp"

namespace korv::secrets {
namespace {

// Matched by attributes only, so entries written by other tools with the same
// service and username are found too.
const SecretSchema kSchema = {
    "org.korvane.Secret",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// The sync API spins its own main context per call; one call at a time keeps
// the shared service connection's first set-up and prompts orderly.
std::mutex g_call_mutex;

std::string take_error(GError* error, std::string_view what) {
  std::string message = error && error->message && *error->message ? error->message : fmt::format("{} failed", what);
  if (error) g_error_free(error);
  return message;
}

// Whether any entry, locked or not, carries these attributes.
Result<bool> matching_entries_exist(const std::string& service, const std::string& user) {
  GHashTable* attributes =
      secret_attributes_build(&kSchema, "service", service.c_str(), "username", user.c_str(), nullptr);
  GError* error = nullptr;
  GList* items = secret_service_search_sync(nullptr, &kSchema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error) {
    g_list_free_full(items, g_object_unref);
    return fail(take_error(error, "Secret search"));
  }
  const bool found = items != nullptr;
  g_list_free_full(items, g_object_unref);
  return found;
}

}  // namespace

LibsecretStore::LibsecretStore(std::string service) : service_(std::move(service)) {}

Result<std::optional<std::string>> LibsecretStore::get_entry(std::string_view account) {
  if (!paths::usable(account)) return fail(std::string(kNameHoldsNul));
  const std::string user(account);
  std::lock_guard lock(g_call_mutex);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(&kSchema, nullptr, &error, "service", service_.c_str(),
                                                          "username", user.c_str(), nullptr);
  if (error) {
    if (value) secret_value_unref(value);
    return fail(take_error(error, "Secret lookup"));
  }
  if (!value) {
    // libsecret also answers "nothing" when the matching entry sits in a
    // locked collection that could not be unlocked; that is a failure.
    if (auto present = matching_entries_exist(service_, user); !present) {
      return fail(present.error());
    } else if (*present) {
      return fail("The secret store is locked; the entry could not be read");
    }
    return std::optional<std::string>{};
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::optional<std::string> result(std::in_place, bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  return result;
}

Status LibsecretStore::set_entry(std::string_view account, std::string_view value) {
  if (!paths::usable(account)) return fail(std::string(kNameHoldsNul));
  const std::string user(account);
  const std::string label = fmt::format("Password for '{}' on '{}'", user, service_);
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  std::lock_guard lock(g_call_mutex);
  GError* error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                                                            nullptr, &error, "service", service_.c_str(), "username",
                                                            user.c_str(), nullptr);
  secret_value_unref(secret);
  if (error || !stored) return fail(take_error(error, "Secret store"));
  return {};
}

Status LibsecretStore::remove_entry(std::string_view account) {
  if (!paths::usable(account)) return fail(std::string(kNameHoldsNul));
  const std::string user(account);
  std::lock_guard lock(g_call_mutex);
  GError* error = nullptr;
  secret_password_clear_sync(&kSchema, nullptr, &error, "service", service_.c_str(), "username", user.c_str(), nullptr);
  if (error) return fail(take_error(error, "Secret removal"));
  // Nothing matching may be left; a locked collection answers "nothing
  // removed" without an error and keeps the entry.
  auto left = matching_entries_exist(service_, user);
  if (!left) return fail(left.error());
  if (*left) return fail("The secret store is locked; the entry could not be removed");
  return {};
}

Result<std::vector<std::string>> LibsecretStore::list_entries(std::string_view prefix) {
  std::lock_guard lock(g_call_mutex);
  GHashTable* attributes = secret_attributes_build(&kSchema, "service", service_.c_str(), nullptr);
  GError* error = nullptr;
  // Attributes are readable without unlocking, so locked entries are listed too.
  GList* items = secret_service_search_sync(nullptr, &kSchema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error) {
    g_list_free_full(items, g_object_unref);
    return fail(take_error(error, "Secret search"));
  }
  std::vector<std::string> accounts;
  for (GList* item = items; item; item = item->next) {
    GHashTable* found = secret_item_get_attributes(SECRET_ITEM(item->data));
    if (!found) continue;
    auto* user = static_cast<const char*>(g_hash_table_lookup(found, "username"));
    if (user && std::string_view(user).starts_with(prefix)) accounts.emplace_back(user);
    g_hash_table_unref(found);
  }
  g_list_free_full(items, g_object_unref);
  return accounts;
}

}  // namespace korv::secrets
