#pragma once
// The next start's part in a write over a file in place that a killed save
// began: finished from its complete copy when the file is still as the save
// left it, else the copy kept where the user finds it and both named on
// standard error.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/record_folders.hpp"
#include "data/save_record.hpp"

namespace korv::data {

struct SettledWrite {
  // Another copy of the program is writing the file now: leave the record
  // for the next start.
  bool later = false;
  // The copy (folder number, name) that must stay.
  std::optional<std::pair<std::string, std::string>> kept;
  // That copy could not be moved where the user finds it: the record stays,
  // so that no sweep takes the copy for a leftover.
  bool keep_record = false;
  // The file, and where its new content is kept for the user now: said on
  // standard error already.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> kept_for_user;
};

// For the last write in place that `entries` (the record open at
// `record_fd`, held) name, if any. Never fails.
SettledWrite settle_write_in_place(const std::filesystem::path& data_dir, int record_fd,
                                   const std::vector<save_record::Entry>& entries, RecordFolders& folders);

// For a record left for a later start because the folder `away` cannot be
// opened now: one line on standard error when it holds a write in place.
void say_write_in_place_waits(const std::vector<save_record::Entry>& entries, const RecordFolders& folders,
                              const RecordFolders::Unreachable& away);

// Where the complete new content of a write in place that did not finish is
// kept for the user: beside the file under a visible name that says what it
// is ("doc.txt.recovered", then "doc.txt.recovered (2)", ...), else in the
// data folder's "recovered-saves" under the file's name. Never over anything.
// A name too long for that is cut, at a character's start, to fit.
// For the copy `copy_name` in the folder `copy_dir` (shown as `copy_folder`):
// beside when `beside` (the copy lies in the file's folder) and that folder
// takes a new name, else in "recovered-saves" of `data_dir` (none when empty)
// when it can be moved there. Answers where it is now (where it was when it
// could be given neither).
std::filesystem::path keep_copy(const std::filesystem::path& data_dir, int copy_dir,
                                const std::filesystem::path& copy_folder, const std::string& copy_name, bool beside,
                                const std::string& file_name);
// Whether keep_copy's answer `kept_at` is a new place for the copy.
bool copy_moved(const std::filesystem::path& kept_at, const std::filesystem::path& copy_folder,
                const std::string& copy_name);

}  // namespace korv::data
