#pragma once
// Staging of long agent arguments. A text over 8000 bytes is written to a new
// private file in `dispatch-staging`, and the Node program gets "@kvmsg:" and
// the file's path in its place; it reads the file during the call, and the
// caller removes the file as soon as the call has returned (StagedArg does
// both, and tells the Node runner that the argument is its own reference).
//
// When the file cannot be written the text goes to the runner as it is, and
// the runner's rule holds for it (node/node_args.hpp: a text that cannot
// travel inline goes through the runner's spill file or not at all). Names are
// "kv_{label}_{pid}_{ns}_{seq}.tmp", created exclusively with mode 0600 in a
// folder made with mode 0700 and held on the resolver's walk, so a name that
// is taken already (or a link planted under it or on the way) is never
// written through.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "node/node_args.hpp"

namespace korv::agents {

inline constexpr std::size_t STAGING_THRESHOLD = 8000;

// The value of an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
std::optional<std::string> process_env(const char* name);

// The data folder of staging, resolved anew at every staging: KORV_DATA_DIR
// (itself) when it is absolute, else `.korv` in the profile folder
// (data::profile_folder_of: USERPROFILE when absolute, else the home
// folder), else the temporary folder's `.korv`. Never below the working
// folder.
std::filesystem::path staging_data_dir(const EnvLookup& env = process_env);
// `dispatch-staging` in it.
std::filesystem::path staging_dir(const EnvLookup& env = process_env);

struct StashedArg {
  std::string arg;                            // the text, or the marker and the path
  std::optional<std::filesystem::path> file;  // the staging file, when one was written
};

// Stages `text` under the caller's label when it must not travel inline.
StashedArg stash_large_arg(std::string_view text, std::string_view label, const EnvLookup& env = process_env);

// A staged argument whose file is removed when it goes out of scope.
class StagedArg {
 public:
  StagedArg(std::string_view text, std::string_view label) : stashed_(stash_large_arg(text, label)) {}
  ~StagedArg() { remove(); }
  StagedArg(const StagedArg&) = delete;
  StagedArg& operator=(const StagedArg&) = delete;
  const std::string& arg() const { return stashed_.arg; }
  // How the argument at `index` of the Node call travels: as the staging
  // file's reference, or by the runner's rule.
  node::ArgRoads roads(std::size_t index) const;
  // Removes the file now (a failure is ignored); the destructor does it otherwise.
  void remove();

 private:
  StashedArg stashed_;
};

}  // namespace korv::agents
