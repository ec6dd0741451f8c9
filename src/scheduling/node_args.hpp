#pragma once
// Node arguments that travel as they are, however long, except a text that
// itself begins with "@kvmsg:": the Node program would take it for the name
// of a file to read, so it goes through a private file like a long one.
#include <memory>
#include <string>
#include <vector>

#include "app/spill.hpp"

namespace korv::scheduling {

class PlainArgs {
 public:
  explicit PlainArgs(std::vector<std::string> args);
  // The arguments to hand over; valid while this lives.
  const std::vector<std::string>& args() const { return args_; }

 private:
  std::vector<std::string> args_;
  std::vector<std::unique_ptr<ScopedSpill>> spills_;
};

}  // namespace korv::scheduling
