#pragma once
// A folder that another user may write (a website's document root), used
// only through descriptors: the folder is opened once, each folder below it
// is entered from its parent's descriptor without following a link, and each
// file is made there as a new temporary and renamed over its name within that
// same folder. A link swapped in for a folder at any moment therefore takes
// nothing elsewhere: a folder entered stays the one entered, and one entered
// later is refused when it is a link ("Is a symbolic link").
//
// Names are relative, "/"-separated; a ".." part is refused. Folders that
// took a rename are flushed once, when the OutputFolder goes. Each temporary
// is told to the save's record first (NameNotes), so that a build killed
// midway leaves none for good.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/files.hpp"
#include "core/process/unique_fd.hpp"
#include "core/result.hpp"

namespace korv::files {

class OutputFolder {
 public:
  // The folder at `path`; links on the way and there are followed as
  // files::open_folder follows them (the caller named it). `notes`, when
  // given, is told each temporary's name before it is made and must outlive
  // the OutputFolder.
  static Result<OutputFolder> open(const std::filesystem::path& path, NameNotes* notes = nullptr);
  NameNotes* notes() const { return notes_; }
  ~OutputFolder();
  OutputFolder(OutputFolder&& other) noexcept;
  OutputFolder& operator=(OutputFolder&&) = delete;

  // Makes the folder `rel` (its parent must exist) with `mode` less the
  // umask; one that exists is fine, a link there is refused.
  Status make_folder(std::string_view rel, mode_t mode);

  // Replaces the entry `rel` with a regular file of `bytes`: a link there is
  // replaced, never followed; another user's file is replaced, never written
  // in place. Our own regular file keeps its permission bits, anything else
  // gives way to `new_mode` less the umask; a folder is refused ("Is a
  // directory"). Nothing is left behind on failure.
  Status write(std::string_view rel, std::string_view bytes, mode_t new_mode);
  // The same with exactly `mode`, whatever was there (a private file).
  Status write_exact(std::string_view rel, std::string_view bytes, mode_t mode);

  // The regular file `rel` when it holds at most `limit` bytes (bounded_read's
  // rules, a link at it refused); nothing when it does not exist.
  Result<std::optional<std::string>> read(std::string_view rel, std::size_t limit);

 private:
  struct Folder {
    process::UniqueFd fd;
    bool renamed = false;
  };
  OutputFolder(process::UniqueFd root, std::filesystem::path path, NameNotes* notes);
  // The folder holding `rel`, entered part by part; `leaf` gets the last name.
  Result<Folder*> folder_of(std::string_view rel, std::string& leaf);
  Status replace(std::string_view rel, std::string_view bytes, mode_t mode, bool keep_own_mode);

  std::map<std::string, Folder, std::less<>> folders_;  // by relative path, "" the root
  std::filesystem::path path_;  // as opened, for the notes
  NameNotes* notes_ = nullptr;
};

}  // namespace korv::files
