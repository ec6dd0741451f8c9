#pragma once
// Walking and removing folder trees by descriptors, each folder opened
// relative to its parent, so that neither the depth of a tree nor the length
// of its paths matters (a path past PATH_MAX, a chain 100,000 deep).
//
// A cursor holds at most kOpenBound descriptors of the folders on its path:
// going deeper closes the shallowest; going back up opens the parent again
// through "..", checked to be the very folder left (device and inode), so a
// tree moved meanwhile stops the walk (ESTALE) instead of walking elsewhere.
// A folder entered through a symbolic link has another "..": its parent's
// descriptor stays open while it is on the path.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace korv::files {

class DirCursor {
 public:
  static constexpr std::size_t kOpenBound = 32;

  // At the folder `root` (a link there is followed only when `follow`);
  // the errno value on failure.
  static std::expected<DirCursor, int> open(const std::filesystem::path& root, bool follow);
  // The same for `root` relative to the open folder `dir_fd`.
  static std::expected<DirCursor, int> open_at(int dir_fd, const std::filesystem::path& root, bool follow);
  ~DirCursor();
  DirCursor(DirCursor&& other) noexcept;
  DirCursor& operator=(DirCursor&&) = delete;

  // The current folder's descriptor, always open; owned by the cursor.
  int fd() const { return levels_.back().fd; }
  // Device and inode of the current folder.
  dev_t dev() const { return levels_.back().dev; }
  ino_t ino() const { return levels_.back().ino; }
  // 0 at the root.
  std::size_t depth() const { return levels_.size() - 1; }
  // The name the folder at `level` (1 to depth) has in its parent.
  const std::string& name(std::size_t level) const { return levels_[level].name; }

  // Enters the folder `name` of the current one, following a link there
  // only when `follow`: 0 or the errno value (ENOTDIR for anything else).
  int enter(const std::string& name, bool follow);
  // Back to the parent folder: 0, or the errno value with the cursor where
  // it was.
  int leave();

 private:
  struct Level {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;
    bool via_link = false;
  };
  DirCursor() = default;
  void push(Level level);

  std::vector<Level> levels_;
  std::deque<std::size_t> closable_;  // open levels below the top, shallowest first
  std::size_t open_ = 0;
};

// The entry names of an open folder ("." and ".." left out), read through a
// descriptor of its own; the errno value on failure.
std::expected<std::vector<std::string>, int> list_folder(int dir_fd);

// Removes the item at `path`: a folder with everything below it, anything
// else (a symbolic link included, never its target) by itself. Links inside
// are removed as links. Succeeds when nothing is there. On failure (the
// system's text) what was not removed stays.
Status remove_tree(const std::filesystem::path& path);
// The same for the entry `name` of the open folder `dir_fd`, so that nothing
// on the way to it is looked up again.
Status remove_tree_at(int dir_fd, const std::string& name);

}  // namespace korv::files
