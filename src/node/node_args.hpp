#pragma once
// How the arguments of a Node call travel. A command line is public (every
// local user may read /proc/*/cmdline), so on a child's command line only
// the method stays inline: every other text but an empty one goes whole
// through a private spill file (node/spill.hpp), whatever its length, and the
// Node program reads back exactly the text the caller sent. When that file
// cannot be written the call fails and the Node program is not started; the
// text never goes inline. A worker's request line (standard input, private)
// carries a text inline unless must_spill or its road says otherwise. A
// caller names the road of some arguments by their index (method at 0):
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
  // Through a file on a command line (an empty text stays: it says
  // nothing); on a request line inline unless must_spill.
  Rule,
  // The same on a command line; on a request line also through a file when
  // longer than 2000 bytes, inline when that file cannot be written (a long
  // chat message, a saved record).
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
  friend Result<PreparedArgs> prepare_args_for(std::vector<std::string> args, const ArgRoads& roads,
                                               bool command_line);
  std::vector<std::string> args_;
  std::vector<std::shared_ptr<ScopedSpill>> spills_;
};

// "Failed to write an argument to a temporary file: {}" when a text that
// must go through a file cannot be written.
Result<PreparedArgs> prepare_args(std::vector<std::string> args, const ArgRoads& roads = {});
// The same for a command line (true) or a worker's request line (false).
Result<PreparedArgs> prepare_args_for(std::vector<std::string> args, const ArgRoads& roads, bool command_line);

}  // namespace korv::node
