#include "app_test_home.hpp"

#include <stdlib.h>

#include <system_error>

namespace korv::test {
namespace {

std::filesystem::path make_home() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korv-app-home-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  ::setenv("HOME", pattern.c_str(), 1);
  return pattern;
}

// Runs during static initialisation, before gtest's main starts any thread.
const std::filesystem::path home = make_home();

struct RemoveHome : ::testing::Environment {
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};
[[maybe_unused]] auto* remove_home = ::testing::AddGlobalTestEnvironment(new RemoveHome);

}  // namespace

const std::filesystem::path& test_home() { return home; }
std::filesystem::path test_data_dir() { return home / ".korv"; }

void FreshHome::SetUp() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(test_home(), ec))
    std::filesystem::remove_all(entry.path(), ec);
}

}  // namespace korv::test
