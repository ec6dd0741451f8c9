#pragma once
// Where the Node runtime and the Node program are. Packaged first (beside the
// executable, then in the resource folder), then the system runtime; each
// runtime candidate counts only where the trusted search would run it
// (core/trusted_programs.hpp: no other user could have put it there), and
// one passed over is named on standard error; the
// development fallbacks (dist/ under the working folder, the source checkout
// and the executable's ancestors) only in a development run: KORV_DEV equal
// to "1", or a build made with KORV_DEV_BUILD. An installed program never
// runs a script that happens to lie in the folder it was started from.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace korv::node {

struct NodeAndApi {
  std::string runtime;  // path, or the bare name "node" for a PATH look-up
  std::string program;  // path of the entry script
};

// What the search looks at; from_process() reads the running program's.
struct LocationInputs {
  std::optional<std::filesystem::path> exe;           // nothing: cannot be determined
  std::string exe_error;                              // why, when exe is nothing
  std::optional<std::filesystem::path> resource_dir;  // RESOURCE_DIR
  std::optional<std::filesystem::path> cwd;
  std::optional<std::filesystem::path> dev_checkout;  // recorded at build time (development builds)
  bool development = false;
  // The system runtime candidates, in order.
  std::vector<std::filesystem::path> system_nodes = {"/opt/homebrew/bin/node", "/usr/local/bin/node", "/usr/bin/node"};
  // Searched for "node" after the fixed candidates (PATH, for the process).
  std::string search_path;

  static LocationInputs from_process();
};

// KORV_DEV equal to "1" or a development build.
bool development_run();

// The first trusted system candidate, else "node" found on the search path,
// else the bare name "node" (whose start then fails with the search's reasons).
std::string find_node_on_system(const LocationInputs& in);
Result<std::string> resolve_dev_api_path(const LocationInputs& in);
Result<NodeAndApi> resolve_node_and_api(const LocationInputs& in);
Result<NodeAndApi> resolve_node_and_api();

}  // namespace korv::node
