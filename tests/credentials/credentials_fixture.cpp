#include "credentials_fixture.hpp"

#include <cstdlib>

#include "credentials/oauth_credential_store.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {

namespace {

// Made during static initialisation: before main, so before any thread reads
// the environment.
const std::filesystem::path& home() {
  static TempDir dir("korv-credentials-home");
  static const bool set = ::setenv("HOME", dir.path().c_str(), 1) == 0;
  (void)set;
  return dir.path();
}
[[maybe_unused]] const bool home_ready = !home().empty();

}  // namespace

std::filesystem::path test_home() { return home(); }
std::filesystem::path data_folder() { return home() / ".korv"; }

void CredentialsTest::SetUp() {
  AccountClockTest::SetUp();
  std::filesystem::remove_all(data_folder());
  std::filesystem::create_directories(data_folder());
  credentials::oauth_testing::reset();
  installed_ = std::make_unique<secrets::ScopedSecretStore>(store_);
}

void CredentialsTest::TearDown() {
  installed_.reset();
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
