#pragma once
// The common ground of the credential tests: a home folder of their own (set
// once, before any thread starts), a fresh in-memory secret store per test,
// an empty data folder, and the account boundary on a hand-driven clock.
#include <filesystem>
#include <memory>
#include <string>

#include "account_fixture.hpp"
#include "core/json.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "platform/secrets/secret_store.hpp"

namespace korv::test {

// $HOME of this test program, and its data folder ($HOME/.korv).
std::filesystem::path test_home();
std::filesystem::path data_folder();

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

 private:
  std::shared_ptr<secrets::MemorySecretStore> store_ = std::make_shared<secrets::MemorySecretStore>();
  std::unique_ptr<secrets::ScopedSecretStore> installed_;
};

}  // namespace korv::test
