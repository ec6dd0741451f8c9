#pragma once
// The OS secret store as the rest of the program sees it: one text value per
// account name, every entry under the service "korvane". A missing entry is
// not an error (nullopt); every other failure carries the store's own text.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace korv::secrets {

// The service name of every entry the program keeps in the OS secret store.
inline constexpr std::string_view kService = "korvane";

// An entry's name goes to the store as a C string: one holding a NUL byte
// would be taken cut short, as another entry's, so every store refuses it.
inline constexpr std::string_view kNameHoldsNul = "The secret-store entry name holds a NUL byte";

// Every read and change of an entry passes the store's door
// (core/store_door.hpp) here, whichever store is installed.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored value, or nullopt when there is no entry for the account.
  Result<std::optional<std::string>> get(std::string_view account);
  // The stored value, "" when there is no entry; a store that cannot be
  // read fails with its own text, never passing for an empty value.
  Result<std::string> get_or_empty(std::string_view account);
  // Creates or replaces the entry.
  Status set(std::string_view account, std::string_view value);
  // Deletes the entry; deleting a missing entry succeeds.
  Status remove(std::string_view account);
  // The account names of every entry that begin with `prefix`, in no
  // particular order. A store that cannot list its entries fails.
  Result<std::vector<std::string>> accounts_with_prefix(std::string_view prefix);

 protected:
  // What each store does, behind the door.
  virtual Result<std::optional<std::string>> get_entry(std::string_view account) = 0;
  virtual Status set_entry(std::string_view account, std::string_view value) = 0;
  virtual Status remove_entry(std::string_view account) = 0;
  virtual Result<std::vector<std::string>> list_entries(std::string_view prefix);
};

// The process-wide store: the libsecret one unless a test installed another.
// Safe to call from any thread.
SecretStore& store();
// Replaces the process-wide store (null restores the default) and returns the
// previous one.
std::shared_ptr<SecretStore> install(std::shared_ptr<SecretStore> replacement);

// Installs a store for one scope and puts the previous one back afterwards.
class ScopedSecretStore {
 public:
  explicit ScopedSecretStore(std::shared_ptr<SecretStore> replacement);
  ~ScopedSecretStore();
  ScopedSecretStore(const ScopedSecretStore&) = delete;
  ScopedSecretStore& operator=(const ScopedSecretStore&) = delete;

 private:
  std::shared_ptr<SecretStore> previous_;
};

}  // namespace korv::secrets
