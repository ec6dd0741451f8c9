#pragma once
// A variable of the environment, or the working folder, as a test sets it,
// and back as it was however the test ends (a failed assertion included),
// so the tests after it in the same program never run in its surroundings:
//
//   test::ScopedEnv no_path("PATH", std::nullopt);   // unset
//   test::ScopedCwd here(shared_folder);
// For a program's one thread: the environment is the process's.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace korv::test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    set(std::move(value));
  }
  ~ScopedEnv() { set(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Another value for the rest of the test (none: unset).
  void set(const std::optional<std::string>& value) {
    value ? ::setenv(name_, value->c_str(), 1) : ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& to) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace korv::test
