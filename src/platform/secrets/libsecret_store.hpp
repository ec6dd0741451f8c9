#pragma once
// Entries in the desktop's Secret Service (gnome-keyring, KWallet's bridge,
// KeePassXC ...) over D-Bus through libsecret, with the attributes
// "service" and "username", stored in the default collection.
#include "platform/secrets/secret_store.hpp"

namespace korv::secrets {

class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(std::string service = std::string(kService));
  Result<std::optional<std::string>> get_entry(std::string_view account) override;
  Status set_entry(std::string_view account, std::string_view value) override;
  Status remove_entry(std::string_view account) override;
  Result<std::vector<std::string>> list_entries(std::string_view prefix) override;

 private:
  std::string service_;
};

}  // namespace korv::secrets
