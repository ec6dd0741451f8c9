#pragma once
// A change to one of the program's own stores (the settings, the PIN, the
// businesses, the wallets) that the road out accepted and never ran keeps
// what it was given: one file per change in the data folder's
// "unrun-changes" folder, written whole or not at all, named so that the
// names sort in the order the changes were sent. The next start applies
// each, in that order, through the applier its kind names, before any call,
// and says so in one line per change; one it cannot apply stays in the
// folder, and its line says where.
//
//   add_unrun_applier("settings", [](const Json& given) -> Result<std::string> { ... });  // the line's text
//   keep_unrun_change("settings", given);   // a Command::keep_if_unrun
//   apply_unrun_changes(data_folder);       // at the start
//
// An applier may run twice for one change (a kill between its end and the
// removal of the record): each leaves the store as once.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::data {

inline constexpr std::string_view kUnrunChangesFolder = "unrun-changes";

// Keeps the change in the home folder's data folder; what cannot be kept
// is said on standard error, naming the change.
void keep_unrun_change(std::string_view kind, const Json& given, std::string_view what);
// The same in `data_dir`.
Status keep_unrun_change_in(const std::filesystem::path& data_dir, std::string_view kind, const Json& given);

// What applies a kept change of `kind`: the text of its line, or why it
// could not be applied.
using UnrunApplier = std::function<Result<std::string>(const Json& given)>;
void add_unrun_applier(std::string kind, UnrunApplier apply);

// Applies the changes kept in `data_dir`, oldest first; never fails.
void apply_unrun_changes(const std::filesystem::path& data_dir);
// The same in the home folder's data folder.
void apply_unrun_changes();

}  // namespace korv::data
