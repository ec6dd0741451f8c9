#pragma once
// The folders a dead save's record names, opened for the clean-up only when
// each is still the very folder recorded (device, inode and lifetime), so that a
// folder renamed away and replaced by a link, or by another folder, since
// the save is never looked into. Names are then removed relative to it.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/process/unique_fd.hpp"
#include "data/item_lifetime.hpp"
#include "data/save_record.hpp"

namespace korv::data {

// Device and inode as a record writes them.
std::string identity_text(dev_t dev, ino_t ino);

class RecordFolders {
 public:
  explicit RecordFolders(const std::vector<save_record::Entry>& entries);
  // The descriptor (O_PATH) of the folder numbered `number`, or -1 when it is gone,
  // is another folder now, or the number names none.
  int fd(std::string_view number);
  // Its recorded path (for messages), empty when the number names none.
  std::filesystem::path path(std::string_view number) const;
  // The first recorded folder that cannot be opened at all now (a removable
  // disk not plugged in, a folder moved away), with the system's error:
  // what the record names there may still be there at a later start. A
  // folder that opens as another one is not such a folder.
  struct Unreachable {
    std::filesystem::path path;
    int error;
  };
  std::optional<Unreachable> unreachable();
  // Why the folder numbered `number` cannot be opened (after fd() tried),
  // or 0: it opened, though perhaps as another folder.
  int open_error(std::string_view number) const;

 private:
  struct Folder {
    std::filesystem::path path;
    std::string identity;
    Lifetime life;
    std::optional<process::UniqueFd> opened;  // set once tried
    int open_error = 0;  // when its path could not be opened
  };
  std::optional<std::size_t> index(std::string_view number) const;
  std::vector<Folder> folders_;
};

}  // namespace korv::data
