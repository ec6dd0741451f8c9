/*
 * Turns the test program into a one-shot restore during static initialisation when three
 * environment variables are all present.
 */
#include "restorer_child.hpp"

#include <cstdlib>

#include "backup/backup.hpp"
#include "support/child_run.hpp"

namespace korv::test {
namespace {

constexpr const char* kArchive = "KORV_TEST_RESTORE_ARCHIVE";
constexpr const char* kData = "KORV_TEST_RESTORE_DATA";
constexpr const char* kAside = "KORV_TEST_RESTORE_ASIDE";

[[maybe_unused]] const bool restorer_child = [] {
  const char* archive = std::getenv(kArchive);
  const char* data = std::getenv(kData);
  const char* aside = std::getenv(kAside);
  // One missing variable means an ordinary test run; an empty value still counts as set.
  if (!archive || !data || !aside) return false;
  // Must precede the restore; 4 tells a failed setup from a failed restore's 3.
  if (!refuse_rename_exchange()) std::_Exit(4);
  // _Exit skips static destructors and atexit handlers, and main is never reached.
  std::_Exit(backup::restore_archive(archive, data, aside) ? 0 : 3);
}();

}  // namespace

std::map<std::string, std::string> restorer_env(const std::filesystem::path& archive,
                                                const std::filesystem::path& data_dir,
                                                const std::filesystem::path& set_aside) {
  return {{kArchive, archive.string()}, {kData, data_dir.string()}, {kAside, set_aside.string()}};
}

}  // namespace korv::test
