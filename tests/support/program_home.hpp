#pragma once
// Folders of a test program's own, made while it has one thread: the
// environment may change only then, so call these from namespace-scope
// initialisers (static initialisation runs before gtest's main starts any
// thread).
//
//   const std::filesystem::path home = test::program_home("korv-chat-home", {"KORV_DEV"});
//
// Each folder is removed with everything in it when the program ends; a
// forked child (a death test) that exits leaves it to the parent. The folders
// lie in the run's folder (run_temp_folder.hpp), so what a copy of the program
// re-run by a death test makes is removed by the parent too.
#include <filesystem>
#include <initializer_list>
#include <string>

namespace korv::test {

// A fresh folder "<prefix>-XXXXXX" under the temporary folder; aborts when
// none can be made.
std::filesystem::path program_folder(const std::string& prefix);

// The same, set as HOME, with the variables named in `unset` removed (ones
// that would point the code under test elsewhere).
std::filesystem::path program_home(const std::string& prefix, std::initializer_list<const char*> unset = {});

// Puts `folder` first on PATH, so stand-in programs there shadow real ones.
void put_first_on_path(const std::filesystem::path& folder);

}  // namespace korv::test
