#pragma once
// The app tests share one HOME, set before any thread starts and never changed
// while the program runs; each test starts from an empty data folder.
#include <gtest/gtest.h>

#include <filesystem>

namespace korv::test {

// The HOME of this test program.
const std::filesystem::path& test_home();
// `.korv` inside it.
std::filesystem::path test_data_dir();

// Empties the home folder before each test.
class FreshHome : public ::testing::Test {
 protected:
  void SetUp() override;
  const std::filesystem::path& home() const { return test_home(); }
  std::filesystem::path data_dir() const { return test_data_dir(); }
};

}  // namespace korv::test
