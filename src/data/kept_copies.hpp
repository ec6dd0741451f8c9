#pragma once
// Where the complete new content of a write in place that did not finish is
// kept for the user: beside the file under a visible name that says what it
// is ("doc.txt.recovered", then "doc.txt.recovered (2)", ...), else in the
// data folder's "recovered-saves" under the file's name. Never over anything.
#include <filesystem>
#include <string>

namespace korv::data {

// Gives the copy `copy_name` in the folder `copy_dir` (shown as
// `copy_folder`) such a name: beside the file when `beside` (the copy lies in
// the file's folder) and that folder takes a new name, else in
// "recovered-saves" of `data_dir` (none when empty) when it can be moved
// there. Answers where
// it is now (where it was when it could be given neither).
std::filesystem::path keep_copy(const std::filesystem::path& data_dir, int copy_dir,
                                const std::filesystem::path& copy_folder, const std::string& copy_name, bool beside,
                                const std::string& file_name);

}  // namespace korv::data
