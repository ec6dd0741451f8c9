#pragma once
// A save of a file a caller names (the file browser's, a document the caller
// puts in a folder of its choice): one road for all of them.
#include <sys/types.h>

#include <string_view>

#include "core/caller_place.hpp"
#include "core/process/unique_fd.hpp"
#include "core/result.hpp"

namespace korv::file_browser {

// Writes `bytes` to the file `path` names (a chain of links followed to its
// file; a new file gets `new_mode` less the umask), so that a failure or a
// kill leaves the old content or the new, as files::replace_file does.
// Where a new file in its place would not be the same file to its other
// users (it has other hard links, another owner or group than a new file
// there gets, extended attributes such as an ACL), or the folder takes no
// new name, the new content is written whole to a temporary first (beside
// the file, else in the data folder, else the temporary folder), then over
// the file itself. A failure that may have changed the file says so and
// names where the new content is kept. The save is recorded in the data
// folder until it ends (data/pending_saves.hpp), so the next start removes
// what a kill left and finishes a write in place that it cut short.
//
// The place is found once (files::find_place: another user's link on the
// way is refused) and the work goes through its folder's descriptor alone;
// the file written in place, or replaced, is the one opened and judged:
// another user's file in a shared folder is refused, and so is a file the
// user may not write ("Permission denied").
//
// Failures are the reason alone; callers put their own words before it.
Status save_user_file(std::string_view path, std::string_view bytes, mode_t new_mode);
// The same for the name `name` in a folder already held (one just made).
Status save_user_file_in(const files::HeldFolder& folder, std::string_view name, std::string_view bytes,
                         mode_t new_mode);

// A save accepted that never ran (the road out ended before its turn):
// its whole new content is staged beside the file (else in the data folder)
// with a record that outlives this program, so that the next start keeps it
// where the user finds it and says so, as for a save cut short. The file
// itself is not touched.
Status keep_unrun_save(std::string_view path, std::string_view bytes);

// A change of the item at `path` accepted that never ran (a move, a
// rename, a delete, a copy; `what` names it): a record that outlives this
// program, so that the next start says, in one line, that it was not done.
Status keep_unrun_note(std::string_view path, std::string_view what);

// A second descriptor of `fd`, closed on exec.
process::UniqueFd dup_fd(int fd);

}  // namespace korv::file_browser
