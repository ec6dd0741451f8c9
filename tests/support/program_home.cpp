/*
 * Makes temporary folders for a test program and keeps them in one list that an exit handler
 * empties from disk. program_home() builds on program_folder(), which records each folder with the
 * process that made it.
 */
#include "support/program_home.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "support/run_temp_folder.hpp"

namespace korv::test {
namespace {

struct Made {
  std::filesystem::path path;
  pid_t owner;
};

// Never destroyed: the clean-up at exit runs after static destructors.
std::vector<Made>& made() {
  static auto* folders = new std::vector<Made>();
  return *folders;
}

void remove_made() {
  for (const auto& m : made()) {
    // A forked child inherits the list, so the recorded id keeps it from deleting its parent's
    // folders.
    if (m.owner != ::getpid()) continue;
    std::error_code ec;
    std::filesystem::remove_all(m.path, ec);
  }
}

}  // namespace

std::filesystem::path program_folder(const std::string& prefix) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(remove_made); });
  // Below the run's folder, made here first when this initialiser runs before its own.
  std::string pattern = (run_temp_folder() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) std::abort();
  made().push_back({pattern, ::getpid()});
  return pattern;
}

std::filesystem::path program_home(const std::string& prefix, std::initializer_list<const char*> unset) {
  auto home = program_folder(prefix);
  ::setenv("HOME", home.c_str(), 1);
  for (const char* name : unset) ::unsetenv(name);
  return home;
}

void put_first_on_path(const std::filesystem::path& folder) {
  // With PATH unset or empty no colon is added, since an empty entry would mean the working
  // folder.
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (folder.string() + (path && *path ? ":" + std::string(path) : "")).c_str(), 1);
}

}  // namespace korv::test
