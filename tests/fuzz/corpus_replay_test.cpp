// Every committed fuzz input (fuzz/corpus/<target>/) through its entry
// point: what a fuzzer once found stays fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/test_paths.hpp"
#include "targets.hpp"

namespace korv::fuzz {
namespace {

namespace fs = std::filesystem;

TEST(FuzzCorpus, EveryInputPassesItsEntryPoint) {
  for (const auto& target : kTargets) {
    const fs::path folder = fs::path(KORV_TEST_SUPPORT_DIR).parent_path().parent_path() / "fuzz/corpus" / target.name;
    SCOPED_TRACE(folder.string());
    std::size_t replayed = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      SCOPED_TRACE(entry.path().filename().string());
      std::ifstream in(entry.path(), std::ios::binary);
      target.run(std::string(std::istreambuf_iterator<char>(in), {}));
      ++replayed;
    }
    EXPECT_GT(replayed, 0u) << "no corpus";
  }
}

}  // namespace
}  // namespace korv::fuzz
