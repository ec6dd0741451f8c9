#include "data/pending_saves.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/call_sent.hpp"
#include "core/sys_error.hpp"
#include "core/utf8_text.hpp"
#include "data/data_folder.hpp"
#include "data/item_lifetime.hpp"
#include "data/made_items.hpp"
#include "data/record_folders.hpp"
#include "data/unfinished_write.hpp"
#include "platform/crypto.hpp"

namespace korv::data {
namespace {

namespace fs = std::filesystem;
using process::UniqueFd;
using save_record::Kind;

// A record: "{id}.tmp" (the backup leaves ".tmp" files out, so an archive
// never carries a record of a save at work); its staging file "{id}.new".
constexpr std::size_t kIdLength = 12;
constexpr std::string_view kRecordSuffix = ".tmp";
constexpr std::string_view kStagingSuffix = ".new";
// A record names folders and names: one save's few, or a whole site build's
// thousands (its newest lines last). Records are ours alone (0600, in a
// private folder); past this one is not.
constexpr std::size_t kRecordBound = 16 * 1024 * 1024;

bool is_record_name(std::string_view name) {
  if (name.size() != kIdLength + kRecordSuffix.size() || !name.ends_with(kRecordSuffix)) return false;
  return std::all_of(name.begin(), name.begin() + kIdLength,
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// The record's text, up to the bound; nothing when it is longer (or cannot
// be read), since what it names past the bound could be a write in place
// whose copy the part before it names for removal.
std::optional<std::string> read_record(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kRecordBound) return std::nullopt;
  }
}

std::string decimal(unsigned long long n) { return std::to_string(n); }

// A record's place among the others: the sent order its save noted last,
// else (a record of an earlier release) its time on the file system.
struct SentOrder {
  std::int64_t sent_ns = 0;
  std::uint64_t sequence = 0;
};
SentOrder sent_order(const std::vector<save_record::Entry>& entries, const struct stat& st) {
  const auto noted = std::find_if(entries.rbegin(), entries.rend(), [](const auto& e) { return e.kind == Kind::SentOrder; });
  SentOrder order{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, 0};
  if (noted == entries.rend()) return order;
  const auto& sent = noted->fields[0];
  const auto& seq = noted->fields[1];
  SentOrder read{};
  if (std::from_chars(sent.data(), sent.data() + sent.size(), read.sent_ns).ec != std::errc() ||
      std::from_chars(seq.data(), seq.data() + seq.size(), read.sequence).ec != std::errc())
    return order;
  return read;
}

// Whether the record holds a write over a file in place, begun or staged:
// its settling tells what became of the save.
bool writes_in_place(const std::vector<save_record::Entry>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const auto& e) { return e.kind == Kind::InPlace || e.kind == Kind::Staged; });
}

// What the next start says of a save cut short: the record's last said
// entry, unless it is one whose item took its name.
std::optional<std::string> cut_short_line(const std::vector<save_record::Entry>& entries, RecordFolders& folders) {
  const auto said = std::find_if(entries.rbegin(), entries.rend(), [](const auto& e) {
    return e.kind == Kind::SaidIfCutShort || e.kind == Kind::SaidUnlessPlaced;
  });
  if (said == entries.rend()) return std::nullopt;
  if (said->kind == Kind::SaidUnlessPlaced) {
    struct stat st{};
    const int folder = folders.fd(said->fields[1]);
    if (folder >= 0 && ::fstatat(folder, said->fields[2].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        decimal(st.st_dev) == said->fields[3] && decimal(st.st_ino) == said->fields[4])
      return std::nullopt;
  }
  return said->fields[0];
}

}  // namespace

PendingSave::PendingSave(const fs::path& data_dir, const fs::path& target) : target_(target) { start(data_dir); }

PendingSave::PendingSave(const fs::path& target) : target_(target) {
  if (auto data = data::data_dir()) start(*data);
  else unrecorded("no data folder");
}

void PendingSave::start(const fs::path& data_dir) {
  data_dir_ = data_dir;
  const fs::path folder = data_dir / std::string(kPendingSavesFolder);
  // The data folder is made elsewhere; a save never makes it. Its records'
  // folder is made only where it is missing (the start makes it): a full
  // disk makes no folder, but may still take a record into one.
  auto open_folder = [&] { return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); };
  UniqueFd dir = open_folder();
  if (!dir && errno == ENOENT) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return unrecorded(errno_text(errno));
    dir = open_folder();
  }
  if (!dir) return unrecorded(errno_text(errno));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = files::random_name_part(kIdLength) + std::string(kRecordSuffix);
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return unrecorded(errno_text(errno));
    }
    // A sweep that took the record between its creation and this lock
    // removed it: make another.
    struct stat st {};
    if (::flock(fd.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &st) != 0) {
      const int err = errno;
      ::unlinkat(dir.get(), name.c_str(), 0);
      return unrecorded(errno_text(err));
    }
    if (st.st_nlink == 0) continue;
    record_ = folder / name;
    lock_ = std::move(fd);
    return;
  }
  unrecorded(errno_text(EEXIST));
}

PendingSave::~PendingSave() {
  // Removed while still held, so no sweep finds it unheld first.
  if (recorded() && !keep_record_) ::unlink(record_.c_str());
}

void PendingSave::unrecorded(std::string_view reason) {
  writable_ = false;
  if (std::exchange(told_, true)) return;
  std::fprintf(stderr, "[Files] The save of %s goes on unrecorded (%.*s): if it is cut short, what it leaves stays\n",
               target_.c_str(), static_cast<int>(reason.size()), reason.data());
}

void PendingSave::say_if_cut_short(std::string_view line) {
  if (recorded()) append(save_record::encode(Kind::SaidIfCutShort, {line}));
}

void PendingSave::say_unless_placed_at(std::string_view line, const InFolder& at, const struct stat& st) {
  if (!recorded()) return;
  auto number = folder_number_at(at.folder, at.folder_path);
  if (!number) return;
  append(save_record::encode(Kind::SaidUnlessPlaced,
                             {line, *number, at.name, decimal(st.st_dev), decimal(st.st_ino)}));
}

bool PendingSave::append(const std::string& entry) {
  if (!recorded() || !writable_) return false;
  // Not flushed: it is for a killed save, whose written pages the system
  // keeps, and a save waits on no second flush. A power loss can lose it,
  // or end it in zeros: an entry that is not whole is never read.
  if (auto written = files::write_all(lock_.get(), entry); !written) {
    // What follows a torn entry is never read: the rest goes unrecorded,
    // what was recorded still goes if the save dies.
    unrecorded(written.error());
    return false;
  }
  return true;
}

std::optional<std::string> PendingSave::folder_number(const fs::path& folder) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) return std::nullopt;
  UniqueFd fd(::open(absolute.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return folder_number_at(fd.get(), absolute);
}

std::optional<std::string> PendingSave::folder_number_at(int folder, const fs::path& folder_path) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return std::nullopt;
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder_path.empty() ? fs::path(".") : folder_path, ec);
  if (ec) return std::nullopt;
  auto known = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) {
    return f.path == absolute.native() && f.dev == st.st_dev && f.ino == st.st_ino;
  });
  if (known != folders_.end()) return std::to_string(known - folders_.begin());
  const std::string dev = std::to_string(static_cast<unsigned long long>(st.st_dev));
  const std::string ino = std::to_string(static_cast<unsigned long long>(st.st_ino));
  const Lifetime life = lifetime_of(folder, st);
  if (!append(save_record::encode(Kind::Folder, {absolute.native(), dev, ino, life.birth, life.generation})))
    return std::nullopt;
  folders_.push_back({absolute.native(), st.st_dev, st.st_ino});
  return std::to_string(folders_.size() - 1);
}

void PendingSave::note(Kind kind, const fs::path& path) {
  if (!recorded()) return;
  auto number = folder_number(path.parent_path());
  if (number) append(save_record::encode(kind, {*number, path.filename().native()}));
}

void PendingSave::note_at(Kind kind, int folder, const fs::path& folder_path, std::string_view name) {
  if (!recorded()) return;
  auto number = folder_number_at(folder, folder_path);
  if (number) append(save_record::encode(kind, {*number, std::string(name)}));
}

void PendingSave::will_make(const fs::path& path) { note(Kind::File, path); }
void PendingSave::not_made(const fs::path& path) { note(Kind::NotMade, path); }
void PendingSave::will_make_folder(const fs::path& path) { note(Kind::Tree, path); }
void PendingSave::will_make_folders_for_file(const fs::path& path) { note(Kind::FoldersIfEmpty, path); }
void PendingSave::will_make_at(int folder, const fs::path& folder_path, std::string_view name) {
  note_at(Kind::File, folder, folder_path, name);
}
void PendingSave::not_made_at(int folder, const fs::path& folder_path, std::string_view name) {
  note_at(Kind::NotMade, folder, folder_path, name);
}
void PendingSave::will_make_folder_at(int folder, const fs::path& folder_path, std::string_view name) {
  note_at(Kind::Tree, folder, folder_path, name);
}

namespace {

// Whether no other user may put an item at a name in the folder: one of
// ours that others may not write, or a sticky one that we or root own.
bool only_we_place_names_in(int folder) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return false;
  if ((st.st_mode & 022) == 0 && st.st_uid == ::geteuid()) return true;
  return (st.st_mode & S_ISVTX) && (st.st_uid == ::geteuid() || st.st_uid == 0);
}
}  // namespace

void PendingSave::made(const fs::path& path, const struct stat& st) {
  if (!recorded()) return;
  auto number = folder_number(path.parent_path());
  if (!number) return;
  const Lifetime life = lifetime_at(AT_FDCWD, path.native(), st);
  append(save_record::encode(Kind::Made, {*number, path.filename().native(), decimal(st.st_dev), decimal(st.st_ino),
                                          life.birth, life.generation}));
}

void PendingSave::made_at(int folder, const fs::path& folder_path, std::string_view name, const struct stat& st) {
  if (!recorded()) return;
  auto number = folder_number_at(folder, folder_path);
  if (!number) return;
  const Lifetime life = lifetime_at(folder, std::string(name), st);
  append(save_record::encode(Kind::Made, {*number, name, decimal(st.st_dev), decimal(st.st_ino), life.birth,
                                          life.generation}));
}

void PendingSave::made_inside(int fd, const struct stat& st) {
  if (!recorded()) return;
  const Lifetime life = lifetime_of(fd, st);
  append(save_record::encode(Kind::MadeInside, {decimal(st.st_dev), decimal(st.st_ino), life.birth, life.generation}));
}

void PendingSave::kept_once_replaced(int folder, const fs::path& folder_path, std::string_view name) {
  if (!recorded()) return;
  auto number = folder_number_at(folder, folder_path);
  if (!number) return;
  struct stat st {};
  const std::string n(name);
  const bool there = ::fstatat(folder, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const Lifetime life = there ? lifetime_at(folder, n, st) : Lifetime{};
  append(save_record::encode(Kind::KeptOnceReplaced, {*number, name, there ? decimal(st.st_dev) : "",
                                                      there ? decimal(st.st_ino) : "", life.birth, life.generation}));
}

void PendingSave::note_copy(const InFolder& copy) {
  // Named for removal once the write is finished (the staging file's
  // temporary folder fallback was made unnoted).
  note_at(Kind::File, copy.folder, copy.folder_path, copy.name);
  // A staging file renamed into place in the data folder, or one in the
  // temporary folder, was noted under another name or none: noted as itself
  // now, where no one else may have put another item at its name. A copy
  // beside the file was noted as it was made.
  struct stat made_st {};
  if (only_we_place_names_in(copy.folder) &&
      ::fstatat(copy.folder, std::string(copy.name).c_str(), &made_st, AT_SYMLINK_NOFOLLOW) == 0)
    made_at(copy.folder, copy.folder_path, copy.name, made_st);
}

const std::string& PendingSave::digest_of(std::string_view bytes) {
  if (digest_.data != bytes.data() || digest_.size != bytes.size() || digest_.sha256.empty())
    digest_ = {bytes.data(), bytes.size(), crypto::sha256_hex(bytes)};
  return digest_.sha256;
}

bool PendingSave::staged_at(const InFolder& target, const InFolder& copy, std::string_view bytes) {
  auto target_folder = folder_number_at(target.folder, target.folder_path);
  auto copy_folder = folder_number_at(copy.folder, copy.folder_path);
  if (!target_folder || !copy_folder) return false;
  note_copy(copy);
  if (struct stat st {}; ::fstatat(target.folder, std::string(target.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                          errno == ENOENT && !append(save_record::encode(Kind::TargetWasAbsent, {})))
    return false;
  if (!append(save_record::encode(Kind::Staged, {*target_folder, std::string(target.name), *copy_folder,
                                                 std::string(copy.name), std::to_string(bytes.size()),
                                                 digest_of(bytes)})))
    return false;
  stamp_order();
  return true;
}

// The next start tells the saves of one file apart by when their calls were
// sent (core/call_sent.hpp), noted in the record itself, not by the record's
// time, which a file system may keep in whole seconds and which says when
// the save was kept, not when the user sent it. Within one copy of the
// program a sequence number parts saves sent in the same nanosecond.
void PendingSave::stamp_order() {
  static std::atomic<std::uint64_t> sequence{0};
  append(save_record::encode(Kind::SentOrder, {std::to_string(call_sent::sent_ns()), std::to_string(++sequence)}));
}

bool PendingSave::writing_in_place_at(const InFolder& target, const struct stat& st, const InFolder& copy,
                                      std::string_view bytes) {
  auto target_folder = folder_number_at(target.folder, target.folder_path);
  auto copy_folder = folder_number_at(copy.folder, copy.folder_path);
  if (!target_folder || !copy_folder) return false;
  // On the disk before the file changes.
  note_copy(copy);
  files::flush_folder(copy.folder);
  const auto state = save_record::file_state(st);
  const std::string entry = save_record::encode(
      Kind::InPlace, {*target_folder, std::string(target.name), state[0], state[1], state[2], state[3], state[4],
                      *copy_folder, std::string(copy.name), std::to_string(bytes.size()), digest_of(bytes)});
  stamp_order();
  if (!append(entry)) return false;
  // Flushed, unlike the names: were this entry lost to a power loss while
  // the file's new bytes reached the disk, the next start would take the
  // copy for a leftover and remove the only complete content.
  if (::fdatasync(lock_.get()) != 0) {
    unrecorded(errno_text(errno));
    return false;
  }
  return true;
}

std::optional<fs::path> PendingSave::staging_path() const {
  if (!recorded()) return std::nullopt;
  auto name = record_.filename().native();
  return record_.parent_path() / (name.substr(0, kIdLength) + std::string(kStagingSuffix));
}

void remove_stale_pending_saves(const fs::path& data_dir) {
  const fs::path folder = data_dir / std::string(kPendingSavesFolder);
  // Records of folders made for a file go last: the file's own temporary,
  // in a record of its own, must be gone before they are empty.
  struct FoldersLater {
    fs::path record;
    UniqueFd held;
    std::vector<save_record::Entry> entries;
    RecordFolders folders;
    bool remove_record;
  };
  std::vector<FoldersLater> later;
  // Each record not held by a save at work, with its entries.
  struct Found {
    SentOrder order;
    fs::path record;
    UniqueFd fd;
    std::vector<save_record::Entry> entries;
  };
  std::vector<Found> records;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path record = it->path();
    if (!is_record_name(record.filename().native())) continue;
    UniqueFd fd(::open(record.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its save is at work
    const auto text = read_record(fd.get());
    if (!text) {
      std::fprintf(stderr,
                   "[Files] The record %s of a save cut short could not be read whole (over %zu MiB): it is kept, "
                   "and nothing it names is removed\n",
                   record.c_str(), kRecordBound >> 20);
      continue;
    }
    auto entries = save_record::decode(*text);
    records.push_back({sent_order(entries, st), record, std::move(fd), std::move(entries)});
  }
  // In the order their saves were sent, so that of several saves of one file
  // kept for the user the last one sent is named the newest.
  std::sort(records.begin(), records.end(), [](const Found& a, const Found& b) {
    return std::tie(a.order.sent_ns, a.order.sequence, a.record) < std::tie(b.order.sent_ns, b.order.sequence, b.record);
  });
  std::map<fs::path, std::vector<fs::path>> kept_for_user;  // each file's copies, oldest first
  for (auto& [order, record, fd, entries] : records) {
    RecordFolders folders(entries);
    // What it names there may be there at a later start (a removable disk
    // plugged in again): nothing of it is judged now.
    if (auto away = folders.unreachable()) {
      if (writes_in_place(entries)) say_write_in_place_waits(entries, folders, *away);
      else say_made_out_of_reach(entries, folders, true);
      continue;
    }
    const auto settled = settle_write_in_place(data_dir, fd.get(), entries, folders);
    if (settled.later) continue;  // another copy is writing that file now: the next start
    // A write in place that was cut short is told by its settling.
    if (auto line = writes_in_place(entries) ? std::nullopt : cut_short_line(entries, folders))
      std::fprintf(stderr, "%s\n", utf8::utf8_lossy(*line).c_str());
    if (settled.kept_for_user) kept_for_user[settled.kept_for_user->first].push_back(settled.kept_for_user->second);
    if (!writes_in_place(entries)) say_made_out_of_reach(entries, folders, false);
    remove_made(entries, folders, settled.kept);
    if (std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.kind == Kind::FoldersIfEmpty; })) {
      later.push_back({record, std::move(fd), entries, std::move(folders), !settled.keep_record});
      continue;
    }
    if (!settled.keep_record) ::unlink(record.c_str());
  }
  for (auto& l : later) {
    remove_made_folders_if_empty(l.entries, l.folders);
    if (l.remove_record) ::unlink(l.record.c_str());
  }
  for (const auto& [file, copies] : kept_for_user)
    if (copies.size() > 1)
      std::fprintf(stderr, "[Files] Of the %zu saves of %s that were cut short, the newest is kept in %s\n",
                   copies.size(), utf8::utf8_lossy(file.native()).c_str(),
                   utf8::utf8_lossy(copies.back().native()).c_str());
}

std::set<std::string> recorded_names(const fs::path& data_dir) {
  std::set<std::string> names;
  const fs::path folder = data_dir / std::string(kPendingSavesFolder);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_record_name(it->path().filename().native())) continue;
    // Read, never locked: a save at work holds its record.
    UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // One not read whole holds what it names, whatever that is: its folders'
    // names are not known, so the sweeps by pattern are told to leave all.
    const auto text = read_record(fd.get());
    if (!text) {
      names.insert(std::string(kUnreadRecord));
      continue;
    }
    const auto entries = save_record::decode(*text);
    std::vector<std::string> identities;
    for (const auto& e : entries) {
      if (e.kind == Kind::Folder) identities.push_back(e.fields[1] + ":" + e.fields[2]);
      if (e.kind != Kind::File && e.kind != Kind::Tree && e.kind != Kind::NotMade && e.kind != Kind::FoldersIfEmpty)
        continue;
      std::size_t n = 0;
      auto [end_at, err] = std::from_chars(e.fields[0].data(), e.fields[0].data() + e.fields[0].size(), n);
      if (err == std::errc() && end_at == e.fields[0].data() + e.fields[0].size() && n < identities.size())
        names.insert(identities[n] + "/" + e.fields[1]);
    }
  }
  return names;
}

}  // namespace korv::data
