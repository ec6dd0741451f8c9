#pragma once
// flock(1) holding an exclusive lock on a file until released: another copy
// of the program holding one of its locks, or, run as another user (through
// setpriv, with no other groups), a process of that user holding a file it
// may only read.
//
//   test::FlockHolder held(data / ".config.json.lock");
//   ASSERT_EQ(held.error(), "");
//   ... held.release();
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/process.hpp"

namespace korv::test {

class FlockHolder {
 public:
  explicit FlockHolder(const std::filesystem::path& path, std::optional<uid_t> uid = std::nullopt) {
    process::SpawnOptions options{.program = "flock",
                                  .args = {"-w", "10", "-x", path.string(), "sh", "-c", "echo held; cat >/dev/null"}};
    if (uid) {
      const std::string id = std::to_string(*uid);
      options.args.insert(options.args.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", "flock"});
      options.program = "setpriv";
    }
    options.stdin_mode = process::Stdio::Pipe;
    auto child = process::spawn(options);
    if (!child) {
      error_ = child.error();
      return;
    }
    child_ = std::move(*child);
    process::LineReader out(child_->take_stdout());
    // flock gives up after 10 s, so a lock someone else holds ends the wait.
    auto line = out.next_line();
    if (!line || !*line || **line != "held") error_ = "the holder did not take the lock";
  }
  ~FlockHolder() { release(); }
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;

  // "" once the lock is held, else why not.
  const std::string& error() const { return error_; }
  void release() {
    if (!child_) return;
    child_->close_stdin();
    (void)child_->wait();
    child_.reset();
  }

 private:
  std::shared_ptr<process::Child> child_;
  std::string error_;
};

}  // namespace korv::test
