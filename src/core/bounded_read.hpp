#pragma once
// Reading a file that a caller or a setting names: only a regular file, opened
// without blocking (a FIFO or a device is refused, never waited on), judged
// by the open descriptor, and never more than the limit plus one byte kept,
// whatever size the file states (a /proc file states 0).
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "core/process/unique_fd.hpp"

namespace korv::files {

enum class BoundedReadFault {
  Open,        // the system's description ("No such file or directory")
  NotRegular,  // "Is a directory", or "Not a regular file"
  TooLarge,    // more than the limit ("File is larger than N bytes")
  Read,        // the system's description of the failed read
};

struct BoundedReadError {
  BoundedReadFault fault;
  std::string message;
};

// A symbolic link at the path's last name: followed, or refused (a
// NotRegular fault, "Is a symbolic link") where another user may have put it.
enum class LastLink { Follow, Refuse };

// The file's bytes when it holds at most `limit` of them.
std::expected<std::string, BoundedReadError> read_regular_file(const std::filesystem::path& path, std::size_t limit,
                                                               LastLink last_link = LastLink::Follow);
// The same for `name` relative to the open folder `dir_fd` (AT_FDCWD: the
// current folder), so that no link on the way to that folder is followed anew.
std::expected<std::string, BoundedReadError> read_regular_file_at(int dir_fd, const std::filesystem::path& name,
                                                                  std::size_t limit, LastLink last_link);

// The two halves of that read, for a caller that keeps the descriptor (an
// archive library reads it) or reads what it opened elsewhere: the regular
// file opened for reading (blocking again once it is known to be one), and
// at most `limit` bytes of an open file.
std::expected<process::UniqueFd, BoundedReadError> open_regular_file_at(int dir_fd, const std::filesystem::path& name,
                                                                        LastLink last_link);
std::expected<std::string, BoundedReadError> read_open_file(int fd, std::size_t limit);

}  // namespace korv::files
