#pragma once
// Folder trees too deep or too long for paths: made, read and removed one
// descriptor at a time, each folder opened relative to its parent, so the
// tests neither depend on the product's own walk nor choke on their trees.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace korv::test {

// Where deep trees are made: a memory file system when there is one, since
// removing 100,000 folders on a disk that discards freed blocks takes minutes.
std::filesystem::path deep_tree_parent();

// Makes `depth` nested folders named `name` in `root` (which must exist);
// `at_level(dir_fd, level)` runs in each new folder (level 1 to depth), for
// files of its own.
void make_chain(const std::filesystem::path& root, std::size_t depth, const std::string& name,
                const std::function<void(int dir_fd, std::size_t level)>& at_level = {});

// Writes a file relative to a folder descriptor with these permission bits.
void write_file_at(int dir_fd, const std::string& name, const std::string& content, mode_t mode = 0600);

struct TreeFile {
  std::string content;
  mode_t mode = 0;  // permission bits
  bool operator==(const TreeFile&) const = default;
};
// Every regular file below `root` by its relative path (raw bytes).
std::map<std::string, TreeFile> read_tree(const std::filesystem::path& root);

// Removes `root` and everything below it without following links; true
// when it is gone.
bool remove_deep(const std::filesystem::path& root);

}  // namespace korv::test
