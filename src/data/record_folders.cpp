/*
 * Turns the folder entries of a save record into a numbered table and opens each folder at most
 * once, on first demand. The outcome of that one try stays in the table, which is why open_error()
 * has an answer only after fd() has run for the number, as unreachable() makes it do for each
 * folder it visits.
 */
#include "data/record_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

namespace korv::data {

std::string identity_text(dev_t dev, ino_t ino) {
  return fmt::format("{}:{}", static_cast<unsigned long long>(dev), static_cast<unsigned long long>(ino));
}

// Only Folder entries take a number. Device "2049" and inode "77" are joined to "2049:77", the
// form identity_text() gives for comparison.
RecordFolders::RecordFolders(const std::vector<save_record::Entry>& entries) {
  for (const auto& e : entries)
    if (e.kind == save_record::Kind::Folder)
      folders_.push_back({e.fields[0], e.fields[1] + ":" + e.fields[2], save_record::noted_lifetime(e), {}});
}

// The whole text must be a number in range: "", "1x" and, with three folders, "3" all name none.
std::optional<std::size_t> RecordFolders::index(std::string_view number) const {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (ec != std::errc() || end != number.data() + number.size() || n >= folders_.size()) return std::nullopt;
  return n;
}

int RecordFolders::fd(std::string_view number) {
  auto n = index(number);
  if (!n) return -1;
  Folder* folder = &folders_[*n];
  if (!folder->opened) {
    // Followed as the save followed it; then it must be the folder it was.
    // Only *at calls are made on it, so a folder the user may enter but not
    // list is reached too.
    process::UniqueFd fd(::open(folder->path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) folder->open_error = errno;
    struct stat st {};
    // The lifetime is compared only when the recorded one is known; otherwise device and inode
    // decide alone.
    if (fd && (::fstat(fd.get(), &st) != 0 || identity_text(st.st_dev, st.st_ino) != folder->identity ||
               (folder->life.known() && !same_life(folder->life, lifetime_of(fd.get(), st)))))
      fd.reset();
    // Stored even when the descriptor is empty, so a failed or mismatched folder is not tried
    // again.
    folder->opened = std::move(fd);
  }
  return folder->opened->get();
}

std::optional<RecordFolders::Unreachable> RecordFolders::unreachable() {
  for (std::size_t n = 0; n < folders_.size(); ++n) {
    (void)fd(std::to_string(n));
    if (folders_[n].open_error != 0) return Unreachable{folders_[n].path, folders_[n].open_error};
  }
  return std::nullopt;
}

int RecordFolders::open_error(std::string_view number) const {
  auto n = index(number);
  return n ? folders_[*n].open_error : 0;
}

std::filesystem::path RecordFolders::path(std::string_view number) const {
  auto n = index(number);
  return n ? folders_[*n].path : std::filesystem::path();
}

}  // namespace korv::data
