/*
 * Puts public calls that report to the store door in front of the virtual methods of a concrete
 * secret store, and picks the store the process uses. A store in g_installed wins; while it is
 * null, store() falls back to one libsecret store built on first use. install() and store() share
 * that choice under g_mutex, and ScopedSecretStore pairs two installs around a scope.
 */
#include "platform/secrets/secret_store.hpp"

#include <mutex>

#include "core/store_door.hpp"

#include "platform/secrets/libsecret_store.hpp"

namespace korv::secrets {
namespace {

std::mutex g_mutex;
std::shared_ptr<SecretStore> g_installed;

std::shared_ptr<SecretStore> default_store() {
  static const auto instance = std::make_shared<LibsecretStore>();
  return instance;
}

// A store handed out by store() must outlive calls already under way when a
// test swaps it, so callers keep it alive through this per-thread pin.
thread_local std::shared_ptr<SecretStore> t_pinned;

}  // namespace

Result<std::optional<std::string>> SecretStore::get(std::string_view account) {
  store_door::read(Store::Secrets);
  return get_entry(account);
}

Result<std::string> SecretStore::get_or_empty(std::string_view account) {
  auto value = get(account);
  if (!value) return fail(std::move(value.error()));
  return std::move(*value).value_or(std::string());
}

Status SecretStore::set(std::string_view account, std::string_view value) {
  store_door::change(Store::Secrets);
  return set_entry(account, value);
}

Status SecretStore::remove(std::string_view account) {
  store_door::change(Store::Secrets);
  return remove_entry(account);
}

Result<std::vector<std::string>> SecretStore::accounts_with_prefix(std::string_view prefix) {
  store_door::read(Store::Secrets);
  return list_entries(prefix);
}

Result<std::vector<std::string>> SecretStore::list_entries(std::string_view) {
  return fail("This secret store cannot list its entries");
}

// The reference holds until this thread ends or calls store() again, which may pin another store
// in its place, so fetch it anew rather than keeping it.
SecretStore& store() {
  std::shared_ptr<SecretStore> current;
  {
    std::lock_guard lock(g_mutex);
    current = g_installed ? g_installed : default_store();
  }
  // Done after the lock is released: dropping the old pin may destroy a swapped-out store, whose
  // destructor then runs outside g_mutex.
  t_pinned = std::move(current);
  return *t_pinned;
}

std::shared_ptr<SecretStore> install(std::shared_ptr<SecretStore> replacement) {
  std::lock_guard lock(g_mutex);
  auto previous = std::move(g_installed);
  g_installed = std::move(replacement);
  return previous;
}

ScopedSecretStore::ScopedSecretStore(std::shared_ptr<SecretStore> replacement)
    : previous_(install(std::move(replacement))) {}

// Nested scopes must end in reverse order, since each puts back what it found; a null previous_
// brings the default back.
ScopedSecretStore::~ScopedSecretStore() { install(std::move(previous_)); }

}  // namespace korv::secrets
