#pragma once
// A folder of many entries for the tests of large listings: `count` names in
// `dir`, hard links to a few empty files (a file system bounds the links of
// one file: ext4 to 65,000), so no inode is spent on each. Made in the run's
// own folder, it goes with the run however the run ends.
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace korv::test {

inline void many_names(const std::filesystem::path& dir, int count) {
  constexpr int kPerFile = 50'000;
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const std::filesystem::path name = dir / std::to_string(i);
    if (i % kPerFile == 0) write_file(name, "");
    else std::filesystem::create_hard_link(dir / std::to_string(i - i % kPerFile), name);
  }
}

}  // namespace korv::test
