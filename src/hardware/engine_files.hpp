#pragma once
// File steps of the local-model setup that must tell a full disk from other
// failures: each returns 0 or the errno of the failing call.
#include <filesystem>
#include <string_view>

namespace korv::hardware {

// Creates or truncates the file (0666 before the umask), writes the bytes and
// flushes them to disk.
int write_flushed(const std::filesystem::path& path, std::string_view bytes);
// mkdir -p (0777 before the umask).
int create_folders(const std::filesystem::path& path);
// rm -r; 0 when nothing was there.
int remove_tree(const std::filesystem::path& path);
// Whether anything (a dangling link included) is at the path.
bool path_exists(const std::filesystem::path& path);

}  // namespace korv::hardware
