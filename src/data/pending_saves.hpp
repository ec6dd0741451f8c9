#pragma once
// Saves that make files outside the data folder's own (beside a file of the
// user's, beside a backup archive, among the avatars) keep a record in the
// data folder's "pending-saves" folder until they end: a small file that the
// save holds locked, so a record nobody holds was left by a save that died.
//
// The record names each file or folder the save is about to make, before it
// makes it, in a folder known by its device, inode and lifetime as well as
// its path, and then, as soon as it is made, the item's own device, inode
// and lifetime (data/item_lifetime.hpp); the next start removes only an item
// that still has them all (data/save_record.hpp). An
// item whose identity a kill kept from the record goes only where that can
// take nothing of the user's: an empty folder, or an empty file of a
// temporary's form in a folder no other user may write.
// A write over a file in place is recorded too, with where its complete new
// content is, so that the next start can finish it (data/unfinished_write.hpp).
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/process/unique_fd.hpp"
#include "data/save_record.hpp"

namespace korv::data {

inline constexpr std::string_view kPendingSavesFolder = "pending-saves";
// Where the next start puts the new content of a write in place it could
// not finish, when that content was not beside its file.
inline constexpr std::string_view kRecoveredSavesFolder = "recovered-saves";

class PendingSave final : public files::NameNotes {
 public:
  // A record of a save to `target` in `data_dir`. When none can be made (no
  // data folder, or one that takes no record) the save goes on unrecorded,
  // and standard error says so in one line naming the target.
  PendingSave(const std::filesystem::path& data_dir, const std::filesystem::path& target);
  // The same in the data folder of the home folder.
  explicit PendingSave(const std::filesystem::path& target);
  ~PendingSave() override;
  PendingSave(const PendingSave&) = delete;
  PendingSave& operator=(const PendingSave&) = delete;

  bool recorded() const { return lock_.get() >= 0; }
  // The data folder it was asked to record in (empty when there is none).
  const std::filesystem::path& data_folder() const { return data_dir_; }

  // About to create the file `path` (exclusively).
  void will_make(const std::filesystem::path& path) override;
  void not_made(const std::filesystem::path& path) override;
  // About to create the folder `path`, removed whole if the save dies.
  void will_make_folder(const std::filesystem::path& path);
  // About to create the folder `path`, the first of a chain made down to a
  // file the save puts there: removed only as far as the chain is empty.
  void will_make_folders_for_file(const std::filesystem::path& path);
  // The same for a name in an open folder (found at `folder_path`): the
  // folder recorded is the one held, whatever its path names meanwhile.
  void will_make_at(int folder, const std::filesystem::path& folder_path, std::string_view name) override;
  void not_made_at(int folder, const std::filesystem::path& folder_path, std::string_view name) override;
  void will_make_folder_at(int folder, const std::filesystem::path& folder_path, std::string_view name);
  // The file or folder noted before has just been made, and is `st`.
  void made(const std::filesystem::path& path, const struct stat& st);
  void made_at(int folder, const std::filesystem::path& folder_path, std::string_view name,
               const struct stat& st) override;
  // An item made inside a folder this save made (a copied tree's files,
  // links and folders), open at `fd` (O_PATH for a link), noted before any
  // other user may write there.
  void made_inside(int fd, const struct stat& st);
  // What this save has made so far becomes its owner's for good once the
  // item at `name` in `folder` is another than it is now: noted just before
  // the owner's commit (a list renamed into place that names what was made),
  // so that a kill after the commit leaves what the list names.
  void kept_once_replaced(int folder, const std::filesystem::path& folder_path, std::string_view name);

  // The record outlives the save (its lock is released): a copy of the new
  // content that could not be moved where the user finds it keeps its
  // hidden name, which the record keeps from the data folder's sweeps, and
  // the next start settles it again.
  void keep_record() { keep_record_ = true; }

  // The line the next start writes on standard error if this save is cut
  // short (a kill, or a quit past its bound), such as what it did not make.
  void say_if_cut_short(std::string_view line);

  // A name in the record's own folder for a staging copy of this save (to be
  // made through will_make like any other); nothing when unrecorded.
  std::optional<std::filesystem::path> staging_path() const;

  // Notes, and flushes to disk, that a write of `bytes` over the file
  // `target` in place begins now, the file being in the state `st`, and that
  // the file `copy` holds `bytes` whole and flushed. False (and said on
  // standard error) when the save is unrecorded.
  struct InFolder {
    int folder;
    const std::filesystem::path& folder_path;
    std::string_view name;
  };
  bool writing_in_place_at(const InFolder& target, const struct stat& st, const InFolder& copy,
                           std::string_view bytes);
  // Notes that the file `copy` holds `bytes`, the whole new content of a
  // write over `target` in place that has not begun: it may wait long for
  // another copy's write lock. A save cut short from here on (a kill, or a
  // quit past its bound) leaves the file as it was, and the next start keeps
  // the copy where the user finds it and says so. False when unrecorded.
  bool staged_at(const InFolder& target, const InFolder& copy, std::string_view bytes);
  // From now on the cut-short line is `line`, said only if the item at `at`
  // is not `st`: noted just before the save renames its finished item
  // there, so a save cut short after that rename is not said to have failed.
  void say_unless_placed_at(std::string_view line, const InFolder& at, const struct stat& st);

 private:
  void start(const std::filesystem::path& data_dir);
  std::optional<std::string> folder_number(const std::filesystem::path& folder);
  std::optional<std::string> folder_number_at(int folder, const std::filesystem::path& folder_path);
  void note(save_record::Kind kind, const std::filesystem::path& path);
  void note_at(save_record::Kind kind, int folder, const std::filesystem::path& folder_path, std::string_view name);
  bool append(const std::string& entry);
  void unrecorded(std::string_view reason);
  void note_copy(const InFolder& copy);
  void stamp_order();
  const std::string& digest_of(std::string_view bytes);

  std::filesystem::path target_;
  std::filesystem::path data_dir_;
  std::filesystem::path record_;
  process::UniqueFd lock_;
  struct Folder {
    std::string path;
    dev_t dev;
    ino_t ino;
  };
  std::vector<Folder> folders_;  // numbered in the record by their place here
  bool writable_ = true;  // no entry has failed yet
  bool told_ = false;
  bool keep_record_ = false;  // the record stays when the save ends
  struct Digest {
    const char* data = nullptr;
    std::size_t size = 0;
    std::string sha256;
  } digest_;  // of the new content last noted
};

// At start: for each record that no save holds, settles a write in place it
// began, removes the files and folders it names that are still the very
// items its save made (the device and inode noted, in the very folder
// recorded, a file that no writer holds; inside a folder the save made,
// what it noted, and all that only this user could put there), then the
// record. What it names that is another item now is left, and standard
// error names it. A record one of whose folders cannot be opened now is
// left for a later start. Never fails.
void remove_stale_pending_saves(const std::filesystem::path& data_dir);

// The names that the records in `data_dir` hold now, a save's at work or one
// left for a later start, each as "{device}:{inode}/{name}" of its folder
// (identity_text): names that no sweep by pattern may take. A record too
// long to be read whole may hold any: then kUnreadRecord is among them.
inline constexpr std::string_view kUnreadRecord = "*";
std::set<std::string> recorded_names(const std::filesystem::path& data_dir);

}  // namespace korv::data
