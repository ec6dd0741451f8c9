#pragma once
// The common ground of the credential tests: a home folder of each test's own,
// a fresh in-memory secret store, and the account boundary on a hand-driven
// clock.
#include <filesystem>
#include <memory>
#include <string>

#include "support/account_fixture.hpp"
#include "core/json.hpp"
#include "data/data_folder.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "platform/secrets/secret_store.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {

class CredentialsTest : public AccountClockTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // "config.json" of the data folder.
  void write_config(const std::string& text);
  void write_config(const Json& value) { write_config(json::dump_pretty(value)); }
  std::string config_text() const;
  Json config() const;  // null when missing or not JSON

  secrets::MemorySecretStore& store() { return *store_; }
  std::filesystem::path data_folder() const { return home_.path() / ".korv"; }

 private:
  TempDir home_{"korv-credentials-home"};
  std::unique_ptr<data::ScopedHomeFolder> home_scope_;
  std::shared_ptr<secrets::MemorySecretStore> store_ = std::make_shared<secrets::MemorySecretStore>();
  std::unique_ptr<secrets::ScopedSecretStore> installed_;
};

}  // namespace korv::test
