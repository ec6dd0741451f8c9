#include "credentials_fixture.hpp"

#include "credentials/oauth_credential_store.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {

void CredentialsTest::SetUp() {
  AccountClockTest::SetUp();
  home_scope_ = std::make_unique<data::ScopedHomeFolder>(home_.path());
  std::filesystem::create_directories(data_folder());
  credentials::oauth_testing::reset();
  installed_ = std::make_unique<secrets::ScopedSecretStore>(store_);
}

void CredentialsTest::TearDown() {
  installed_.reset();
  home_scope_.reset();
  credentials::oauth_testing::set_cache_clock(nullptr);
  credentials::oauth_testing::reset();
  AccountClockTest::TearDown();
}

void CredentialsTest::write_config(const std::string& text) { korv::test::write_file(data_folder() / "config.json", text); }

std::string CredentialsTest::config_text() const { return read_file(data_folder() / "config.json"); }

Json CredentialsTest::config() const {
  auto parsed = Json::parse(config_text(), nullptr, false);
  return parsed.is_discarded() ? Json() : parsed;
}

}  // namespace korv::test
