#include "files/user_file_save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/caller_place.hpp"
#include "core/files.hpp"
#include "core/store_door.hpp"
#include "core/sys_error.hpp"
#include "core/utf8_text.hpp"
#include "data/pending_saves.hpp"
#include "files/in_place_save.hpp"

namespace korv::file_browser {
namespace {

namespace fs = std::filesystem;

// Whether the open file holds an extended attribute that a new file would
// not: an ACL, a user's attribute, a capability. The security label every
// file gets from its folder does not count.
bool has_own_attributes(int fd) {
  ssize_t size = ::flistxattr(fd, nullptr, 0);
  if (size <= 0) return false;
  std::string names(static_cast<std::size_t>(size), '\0');
  size = ::flistxattr(fd, names.data(), names.size());
  if (size < 0) return errno == ERANGE;  // grew meanwhile: there are some
  names.resize(static_cast<std::size_t>(size));
  for (std::size_t at = 0; at < names.size();) {
    auto end = names.find('\0', at);
    if (end == std::string::npos) end = names.size();
    if (std::string_view(names).substr(at, end - at) != "security.selinux") return true;
    at = end + 1;
  }
  return false;
}

// Whether renaming a new file over the open file `existing` (in the state
// `st`) would change the file for its other names or users; `fresh` is the
// new file as made in its folder.
bool replacing_changes_it(int existing, const struct stat& st, int fresh_fd) {
  struct stat fresh {};
  if (::fstat(fresh_fd, &fresh) != 0) return true;
  return st.st_nlink > 1 || st.st_uid != fresh.st_uid || st.st_gid != fresh.st_gid || has_own_attributes(existing);
}

bool is_no_new_name(int err) { return err == EACCES || err == EPERM; }

std::string shown(const fs::path& path) { return utf8::utf8_lossy(path.native()); }

// The file at `path`, made by this save in a folder of its own or of the
// user's temporary files, held by its folder.
Result<HeldName> hold_made_file(const fs::path& path) {
  const fs::path folder = path.parent_path();
  process::UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(errno_text(errno));
  return HeldName{std::move(fd), folder, path.filename().native()};
}

// The new content whole in the data folder's staging file of this save, else
// in the temporary folder: where a failure part-way points the user to.
Result<HeldName> stage_elsewhere(data::PendingSave& pending, std::string_view bytes) {
  if (auto staging = pending.staging_path()) {
    pending.will_make(*staging);
    if (auto written = files::write_atomic(*staging, bytes, 0600, &pending); written) {
      if (struct stat made {}; ::lstat(staging->c_str(), &made) == 0) pending.made(*staging, made);
      return hold_made_file(*staging);
    }
  }
  auto temp = files::write_private_temp("korv-save-", ".tmp", bytes);
  if (!temp) return fail(std::move(temp.error()));
  return hold_made_file(*temp);
}

// What the next start says of a save cut short while it wrote its
// temporary (a disk that stalls past the quit's bound): that temporary goes,
// and the user learns that the text did not land. Once the temporary is
// about to take the file's name, only a cut before that rename is said.
std::string cut_while_writing(const HeldName& target, bool new_file) {
  const std::string file = shown(target.path());
  if (new_file)
    return fmt::format("[Files] A save of {} was cut short while it wrote the file, which did not exist before: it "
                       "was not made, and its content was not kept", file);
  return fmt::format("[Files] A save of {} was cut short while it wrote its new content: the file keeps its earlier "
                     "content, and the new content was not kept", file);
}
void say_unless_renamed(data::PendingSave& pending, const HeldName& target, bool new_file, int temp_fd) {
  if (struct stat made {}; ::fstat(temp_fd, &made) == 0)
    pending.say_unless_placed_at(cut_while_writing(target, new_file),
                                 {target.folder.get(), target.folder_path, target.name}, made);
}

// A file that does not exist yet: a new temporary renamed to its name.
Status save_new_file(data::PendingSave& pending, const HeldName& target, std::string_view bytes, mode_t mode) {
  const int folder = target.folder.get();
  pending.say_if_cut_short(cut_while_writing(target, true));
  auto temp = files::write_temp_at(folder, target.folder_path, target.name, bytes, mode, &pending);
  if (!temp) return fail(temp.error().message);
  say_unless_renamed(pending, target, true, temp->fd.get());
  if (::renameat(folder, temp->name.c_str(), folder, target.name.c_str()) != 0) {
    const int err = errno;
    temp->fd.reset();
    ::unlinkat(folder, temp->name.c_str(), 0);
    return fail(errno_text(err));
  }
  temp->fd.reset();
  files::flush_folder(folder);
  return {};
}

// The save once its place is found.
Status save_at_place(files::Place&& place, std::string_view bytes, mode_t new_mode) {
  store_door::change(Store::UserFiles);
  const bool names_folder = place.names_folder;
  const HeldName target{std::move(place.folder), std::move(place.folder_path), std::move(place.name)};
  const int folder = target.folder.get();
  data::PendingSave pending(target.path());
  struct stat holder {}, named {};
  if (::fstat(folder, &holder) != 0) return fail(errno_text(errno));
  if (::fstatat(folder, target.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail(errno_text(errno));
    // "x.txt/" names a folder: no file is made there.
    if (names_folder) return fail(errno_text(EISDIR));
    return save_new_file(pending, target, bytes, new_mode & ~files::process_umask());
  }
  if (S_ISDIR(named.st_mode)) return fail(errno_text(EISDIR));
  if (!S_ISREG(named.st_mode)) return fail("Not a regular file");
  // Before the open, for this text rather than the kernel's own refusal
  // where the machine protects such files.
  if (auto ok = files::may_open_in_shared_folder(holder, named, shown(target.path())); !ok)
    return fail(std::move(ok.error()));
  process::UniqueFd file(::openat(folder, target.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return fail(errno_text(errno));
  // Judged again on what was opened: the name may hold another file now.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("Not a regular file");
  if (auto ok = files::may_open_in_shared_folder(holder, st, shown(target.path())); !ok)
    return fail(std::move(ok.error()));

  pending.say_if_cut_short(cut_while_writing(target, false));
  auto temp = files::write_temp_at(folder, target.folder_path, target.name, bytes, st.st_mode & 07777, &pending);
  if (!temp) {
    if (temp.error().step != files::AtomicWriteStep::Create || !is_no_new_name(temp.error().error))
      return fail(temp.error().message);
    // The folder takes no new name, but the file may still be writable.
    auto staged = stage_elsewhere(pending, bytes);
    if (!staged) return fail(std::move(staged.error()));
    return write_over(pending, target, file.get(), bytes, *staged);
  }
  if (!replacing_changes_it(file.get(), st, temp->fd.get())) {
    say_unless_renamed(pending, target, false, temp->fd.get());
    if (::renameat(folder, temp->name.c_str(), folder, target.name.c_str()) == 0) {
      temp->fd.reset();
      files::flush_folder(folder);
      return {};
    }
    // A file that may not be replaced (its folder says so) may still be
    // writable.
    if (int err = errno; !is_no_new_name(err)) {
      temp->fd.reset();
      ::unlinkat(folder, temp->name.c_str(), 0);
      return fail(errno_text(err));
    }
  }
  return write_over(pending, target, file.get(), bytes, HeldName{dup_fd(folder), target.folder_path, temp->name});
}

}  // namespace

Status keep_unrun_save(std::string_view path, std::string_view bytes) {
  auto place = files::find_place(path, files::AtEnd::Follow);
  if (!place) return fail(std::move(place.error()));
  const HeldName target{std::move(place->folder), std::move(place->folder_path), std::move(place->name)};
  data::PendingSave pending(target.path());
  if (!pending.recorded()) return fail("its record cannot be made");
  // Beside the file where its folder takes a new name, as a save's own copy.
  auto copy = [&]() -> Result<HeldName> {
    if (auto temp = files::write_temp_at(target.folder.get(), target.folder_path, target.name, bytes, 0600, &pending))
      return HeldName{dup_fd(target.folder.get()), target.folder_path, temp->name};
    return stage_elsewhere(pending, bytes);
  }();
  if (!copy) return fail(std::move(copy.error()));
  if (!pending.staged_at({target.folder.get(), target.folder_path, target.name},
                         {copy->folder.get(), copy->folder_path, copy->name}, bytes)) {
    ::unlinkat(copy->folder.get(), copy->name.c_str(), 0);
    return fail("its record cannot be written");
  }
  pending.keep_record();
  return {};
}

Status keep_unrun_note(std::string_view path, std::string_view what) {
  data::PendingSave pending{std::filesystem::path(path)};
  if (!pending.recorded()) return fail("its record cannot be made");
  pending.say_if_cut_short(fmt::format("[Files] {} was not run before the program quit; {} is as it was", what,
                                       utf8::utf8_lossy(path)));
  pending.keep_record();
  return {};
}

process::UniqueFd dup_fd(int fd) { return process::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

Status save_user_file(std::string_view path, std::string_view bytes, mode_t new_mode) {
  auto place = files::find_place(path, files::AtEnd::Follow);
  if (!place) return fail(std::move(place.error()));
  return save_at_place(std::move(*place), bytes, new_mode);
}

Status save_user_file_in(const files::HeldFolder& folder, std::string_view name, std::string_view bytes,
                         mode_t new_mode) {
  auto place = files::find_place_in(folder, name, files::AtEnd::Follow);
  if (!place) return fail(std::move(place.error()));
  return save_at_place(std::move(*place), bytes, new_mode);
}


}  // namespace korv::file_browser
