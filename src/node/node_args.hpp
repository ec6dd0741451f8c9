#pragma once
// How the arguments of a Node call travel. One rule holds for every argument
// of every call: a text that cannot travel inline (node/spill.hpp must_spill:
// a NUL byte, 128 KiB or more, the "@kvmsg:" marker at its start) goes whole
// through a private spill file, and the Node program reads back exactly the
// text the caller sent. When that file cannot be written the call fails and
// the Node program is not started; such a text never goes inline. A caller
// asks for more on some arguments by their index in the list (method at 0):
//
//   node::run_node_api({"team-store-add", connection_json}, {{1, node::Road::Secret}});
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace korv {
class ScopedSpill;
}

namespace korv::node {

enum class Road {
  // Inline unless the rule above sends it through a file.
  Rule,
  // Also through a file when longer than 2000 bytes, inline when that file
  // cannot be written (a long chat message, a saved record).
  Long,
  // Always through a file, never inline: a token or a credential, which no
  // other local user may read on a command line.
  Secret,
  // The caller's own file reference ("@kvmsg:" and the path of a file it
  // wrote and removes after the call): passed on as it is.
  Reference,
};

struct ArgRoad {
  std::size_t index;
  Road road;
};
using ArgRoads = std::vector<ArgRoad>;

// The argument list as the Node program gets it. The spill files it made
// are removed when it goes, so it lives until the call has returned.
class PreparedArgs {
 public:
  const std::vector<std::string>& list() const { return args_; }
  std::vector<std::string>& list() { return args_; }

 private:
  friend Result<PreparedArgs> prepare_args(std::vector<std::string> args, const ArgRoads& roads);
  std::vector<std::string> args_;
  std::vector<std::shared_ptr<ScopedSpill>> spills_;
};

// "Failed to write an argument to a temporary file: {}" when a text that
// must go through a file cannot be written.
Result<PreparedArgs> prepare_args(std::vector<std::string> args, const ArgRoads& roads = {});

}  // namespace korv::node
