#pragma once
// This test program started again with restorer_env()'s environment is a
// restore on what acts as a file system without the exchange rename: before
// main runs it restores the archive into the data folder, the old data going
// to the pre-restore folder, then ends. A restore to kill at a chosen call
// (test::run_self_killed_at).
#include <filesystem>
#include <map>
#include <string>

namespace korv::test {

std::map<std::string, std::string> restorer_env(const std::filesystem::path& archive,
                                                const std::filesystem::path& data_dir,
                                                const std::filesystem::path& set_aside);

}  // namespace korv::test
