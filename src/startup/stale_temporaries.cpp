#include "startup/stale_temporaries.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.hpp"
#include "credentials/oauth_credential_store.hpp"
#include "data/data_folder.hpp"
#include "data/pending_saves.hpp"
#include "data/write_temporaries.hpp"
#include "node/spill.hpp"

namespace korv::startup {
namespace {

namespace fs = std::filesystem;

// A process that still runs may still need its file; a reused id keeps a
// file that could have gone, never the other way round.
bool process_gone(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

bool is_own_regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

void sweep_temp_folder(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    const std::string name = path.filename().native();
    auto owner = credentials::staged_credentials_owner(name);
    if (!owner) owner = spill_owner(name);
    if (owner && process_gone(*owner) && is_own_regular_file(path)) ::unlink(path.c_str());
  }
}

}  // namespace

void remove_stale_temporaries(const fs::path& data_dir, const fs::path& temp_dir) {
  // The records first: a write in place over one of the data folder's own
  // files keeps its complete copy under a name of the atomic writer's form,
  // which the sweep by pattern would otherwise take before the record is
  // settled; and that sweep leaves every name a record still holds.
  data::remove_stale_pending_saves(data_dir);
  data::remove_stale_write_temporaries(data_dir, data::recorded_names(data_dir));
  sweep_temp_folder(temp_dir);
}

void remove_stale_temporaries() {
  if (auto data = data::data_dir()) remove_stale_temporaries(*data, files::temp_dir());
  else sweep_temp_folder(files::temp_dir());
}

}  // namespace korv::startup
