#pragma once
// "config.json": one JSON object shared by many subsystems, read from disk
// afresh by every reader.
//
//   auto config = data::read_raw_config();          // a missing or blank file: {}
//   data::update_config([&](Json& c) -> Status {    // the one way to change it
//     c["cloudflareTunnelAutoStart"] = true;
//     return {};
//   });
//
// Every read-modify-write of the file runs under its update lock
// (core/update_lock.hpp: between threads and between copies of the program
// on one home folder) and ends in the guarded atomic writer (size guard, two rotating backups, a
// flushed temporary file renamed over the target, mode 0600). A file that
// exists but cannot be read or does not parse is never replaced: the update
// fails with the reader's error and nothing is written. One that no read can
// ever take (no regular file, past the read bound) moves aside unread as
// "config.json.unreadable" (" (2)" and on when taken), and the update starts
// from an empty object.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "data/data_folder.hpp"

namespace korv::data {

// `.korv/config.json` in the home folder; nothing is created.
Result<std::filesystem::path> get_config_path();

// The file's JSON value, whatever its type. A missing, unreadable or blank
// file (after leading U+FEFF) is an empty object; text that is not one JSON
// value fails with the reader's message.
Result<Json> read_raw_config();

// Replaces "config.json" with the value, pretty-printed, through
// atomic_write_file, making the data folder first. Prefer update_config: a
// whole-file write from a value read earlier can undo another writer's change.
Status write_raw_json(const Json& value);

// The guarded writer: refuses to replace a file over 200 bytes with fewer than
// 100 ("Config safety: refusing to overwrite {} bytes with {} bytes (likely
// corruption)"), copies the target to "<name>.json.bak" after moving that one
// to "<name>.json.bak2", then replaces the target atomically ("Failed to
// write temp config: {}" or "Failed to rename temp config: {}"). The target's
// folder must exist. Serialised with every config update.
Status atomic_write_file(const std::filesystem::path& target, std::string_view bytes);
// The same for the file `target` that a link at `name` leads to: the backups
// are "<name>.json.bak" and "<name>.json.bak2" beside `name`, whatever the
// link names.
Status atomic_write_file(const std::filesystem::path& name, const std::filesystem::path& target,
                         std::string_view bytes);

// Which step of an update failed.
enum class ConfigStep {
  Read,    // no home folder, or the file exists but cannot be read as UTF-8 text
  Parse,   // the file's text is not one JSON value (message: the reader's)
  Change,  // the change itself refused (message: its own)
  Write,   // the data folder or the guarded writer failed
};
struct ConfigUpdateError {
  ConfigStep step;
  std::string message;
};

// Reads the file (missing or blank: an empty object), applies `change` and
// writes the result back, all under the file's update lock. Nothing is written when
// any step fails, nor when the change leaves an existing document as it was
// (so the backups keep older documents). `change` must not call
// update_config itself.
std::expected<void, ConfigUpdateError> update_config_steps(const std::function<Status(Json&)>& change);
// The same, the error being the failed step's message.
Status update_config(const std::function<Status(Json&)>& change);
// Applies `change` to each backup beside config.json (".json.bak",
// ".json.bak2") that holds an object, rewriting one it changed: what must
// not stay on disk (a secret moved to the store) leaves the backups too.
// Failures leave a backup as it was.
void change_config_backups(const std::function<void(Json&)>& change);

// The message for a top-level value that is not an object where a member must
// be set.
inline constexpr std::string_view kConfigNotObject = "config.json does not hold a JSON object";

}  // namespace korv::data
