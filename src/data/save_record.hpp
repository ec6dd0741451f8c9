#pragma once
// The entries of a save's record ("pending-saves/{id}.tmp"): what the save
// is about to make, each written before the thing it names is made, so the
// next start removes exactly those names if the save is killed.
//
// An entry is its kind, its fields each ended by a NUL, a checksum and a
// newline. Reading stops at the first entry that is not whole: a record cut
// short by a kill (or a page of zeros after a power loss) names nothing past
// its last whole entry, and an entry is written before what it names exists,
// so what is left unread was never made.
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "data/item_lifetime.hpp"

namespace korv::data::save_record {

enum class Kind : char {
  // A folder the names after it are made in: its path, device, inode and
  // lifetime (below). Folders are numbered by their order in the record, from 0.
  Folder = 'd',
  // A file made under this exact name: folder number, name.
  File = 'F',
  // A folder made under this exact name, to be removed whole: folder number, name.
  Tree = 'T',
  // The first of a chain of folders made for a file the save puts at its
  // end, each holding only the next: removed from the last up while each is
  // empty, so a file that was saved there keeps them. Folder number, name.
  FoldersIfEmpty = 'E',
  // A name noted before and then not made (it was taken): folder number, name.
  NotMade = 'X',
  // A write over a file in place has begun (InPlaceFields).
  InPlace = 'W',
  // The item just made under a name noted before (File or Tree): folder
  // number, name, device, inode, lifetime. Only an item that still has them
  // is the save's to remove.
  Made = 'm',
  // An item made inside a folder the save made (a copied tree's files and
  // folders): device, inode, lifetime.
  MadeInside = 'i',
  // What the save made before this entry is its owner's for good once the
  // item at this name is another than it was (the owner's commit, such as a
  // list renamed into place that names what was made): folder number, name,
  // device, inode and lifetime then (all empty where there was none).
  KeptOnceReplaced = 'k',
  // The whole new content of a write in place is in its copy, and the write
  // has not begun (it may wait for another copy's write lock): StagedFields.
  // A save cut here keeps the copy for the user.
  Staged = 'S',
  // What the next start says when the save was cut short (a backup that was
  // not made): the line.
  SaidIfCutShort = 'N',
  // The same, said only when the item at a name is not the one noted (a
  // backup cut short after its archive took the chosen name was made): the
  // line, folder number, name, device, inode. Of a record's said entries,
  // the last is the one that counts.
  SaidUnlessPlaced = 'P',
  // The file a Staged entry after it writes did not exist then: no fields.
  TargetWasAbsent = 'a',
  // When the save's call was sent (wall clock, nanoseconds) and a sequence
  // number of the copy of the program that noted it: the next start orders
  // the saves of one file by the last such entry.
  SentOrder = 'o',
};

// The lifetime (data/item_lifetime.hpp) closes the entries that note an
// item's identity: its birth time and its generation, each empty where the
// file system keeps none, as the last two fields. Entries of the same kinds
// written before the lifetime was noted (their letters upper case: 'D', 'M',
// 'I', 'K') still read, with both empty.
inline constexpr std::size_t kLifetimeFields = 2;

// The fields of an InPlace entry, by position.
enum InPlaceField : std::size_t {
  kTargetFolder, kTargetName, kDevice, kInode, kSizeBefore, kModifiedBefore, kChangedBefore,
  kCopyFolder, kCopyName, kNewSize, kNewSha256, kInPlaceFieldCount
};

// The fields of a Staged entry, by position.
enum StagedField : std::size_t {
  kStagedTargetFolder, kStagedTargetName, kStagedCopyFolder, kStagedCopyName, kStagedSize, kStagedSha256,
  kStagedFieldCount
};

struct Entry {
  Kind kind;
  std::vector<std::string> fields;
};

// The lifetime an entry of those kinds noted.
Lifetime noted_lifetime(const Entry& e);

std::string encode(Kind kind, std::initializer_list<std::string_view> fields);
std::string encode(Kind kind, const std::vector<std::string>& fields);
// A file's device, inode, size, modification and change times, as the
// fields kDevice to kChangedBefore hold them.
std::array<std::string, 5> file_state(const struct stat& st);
// The whole entries at the start of `text`, in order.
std::vector<Entry> decode(std::string_view text);

}  // namespace korv::data::save_record
