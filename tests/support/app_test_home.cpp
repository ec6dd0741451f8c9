#include "support/app_test_home.hpp"

#include <system_error>

#include "support/program_home.hpp"

namespace korv::test {
namespace {

// Made during static initialisation, before gtest's main starts any thread.
const std::filesystem::path home = program_home("korv-app-home");

}  // namespace

const std::filesystem::path& test_home() { return home; }
std::filesystem::path test_data_dir() { return home / ".korv"; }

void FreshHome::SetUp() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(test_home(), ec))
    std::filesystem::remove_all(entry.path(), ec);
}

}  // namespace korv::test
