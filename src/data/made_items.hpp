#pragma once
// What a dead save's record says it made, and its removal at the next start:
// only an item that still has the device, inode and lifetime noted when it
// was made (data/item_lifetime.hpp). An item the save named but had not noted
// yet (a kill in between) goes only where that takes nothing of the user's:
// an empty folder, by rmdir, or an empty file of a temporary's form in a
// folder no other user may write. Inside a folder the save made, an item goes
// when its identity was noted, or when the folder holding it is one no other
// user may write (so only this user's own programs put it there). A folder
// known by device and inode alone (its file system keeps no lifetime, or its
// record was written before lifetimes were noted) goes only while it holds
// nothing but what was noted and temporaries that only a save of ours
// leaves. Whatever is left is named
// on standard error.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "data/record_folders.hpp"
#include "data/save_record.hpp"

namespace korv::data {

// Removes the files and folders `entries` name as made, but for `kept` (a
// write in place's copy that must stay, as folder number and name) and what
// the record's owner took for good (save_record::Kind::KeptOnceReplaced).
void remove_made(const std::vector<save_record::Entry>& entries, RecordFolders& folders,
                 const std::optional<std::pair<std::string, std::string>>& kept);

// Names on standard error, one line a folder, the items `entries` name as
// made in a folder that is out of reach now (renamed, removed, on a disk not
// mounted, or another folder at its path): hidden temporaries the user would
// never find otherwise. `looks_again`: the record stays for a later start.
void say_made_out_of_reach(const std::vector<save_record::Entry>& entries, RecordFolders& folders, bool looks_again);

// Removes the chains of folders `entries` name as made for a file
// (save_record::Kind::FoldersIfEmpty), from the last folder up, as far as
// each is empty. After remove_made of every record.
void remove_made_folders_if_empty(const std::vector<save_record::Entry>& entries, RecordFolders& folders);

// Removes the chain of folders that a save made for a file it then did not
// save: from `name` in `dir` (the first of them, while it is still the folder
// `first`) down, from the last up while each is empty. Never fails.
void remove_folders_made_if_empty(int dir, const std::string& name, const struct stat& first);

// Empties the folder held at `folder_fd` (found at `shown`) of what a save
// made in it: items whose identity (identity_text) is in `made`, and all
// that lies in a folder no other user may write. Each item left is told to
// `left`. The folder itself stays.
void empty_made_folder(int folder_fd, const std::filesystem::path& shown, const std::set<std::string>& made,
                       const std::function<void(const std::filesystem::path&)>& left);

}  // namespace korv::data
