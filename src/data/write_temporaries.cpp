#include "data/write_temporaries.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <string>

#include "core/files.hpp"
#include "data/data_folder.hpp"

namespace korv::data {
namespace {

namespace fs = std::filesystem;
using process::UniqueFd;

// The files that are replaced through files::write_atomic, by the folder
// they live in: the data folder, its `plugins` folder, and each skill's
// folder in `skills`.
constexpr std::array<std::string_view, 7> kDataFolderTargets = {
    "config.json",           "config.json.bak", "config.json.bak2",   "businesses.json",
    "calendar-entries.json", "wallets.json",    "trading-limits.json"};
constexpr std::array<std::string_view, 1> kPluginsFolderTargets = {"registry.json"};
constexpr std::array<std::string_view, 2> kSkillFolderTargets = {"SKILL.md", ".korv-plugin.json"};

// The documents, replaced the same way: in the data folder, and the two of
// each business in its folder.
constexpr std::array<std::string_view, 6> kDocumentTargets = {
    "user-profile.md", "personality.md", "website-info.md", "true-calling.json", "business-profile.md",
    "business-builder.json"};

bool is_temporary_of(std::string_view name, std::span<const std::string_view> targets) {
  return std::any_of(targets.begin(), targets.end(),
                     [&](std::string_view target) { return files::is_atomic_temp_name(name, target); });
}

// A site brief's temporary: ".{id}.md.XXXXXX". A brief's own name never
// starts with a dot (site ids hold letters, digits, "-" and "_").
bool is_brief_temporary(std::string_view name) {
  constexpr std::size_t kUnique = 7;  // "." and six
  if (name.size() <= 1 + kUnique || !name.starts_with('.')) return false;
  const auto target = name.substr(1, name.size() - 1 - kUnique);
  return target.ends_with(".md") && files::is_atomic_temp_name(name, target);
}

template <typename Ours>
void sweep_matching(const fs::path& dir, Ours ours) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (ours(path.filename().native()) && files::atomic_temp_is_stale(path)) ::unlink(path.c_str());
  }
}

void sweep(const fs::path& dir, std::span<const std::string_view> targets) {
  sweep_matching(dir, [targets](std::string_view name) { return is_temporary_of(name, targets); });
}

// Calls `visit` with each folder directly below `dir`.
template <typename Visit>
void each_folder_below(const fs::path& dir, Visit visit) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) visit(it->path());
  }
}

constexpr std::string_view kFolder = kPendingSavesFolder;
// A record: "{id}.tmp" (the backup leaves ".tmp" files out, so an archive
// never carries a record of a save at work); its staging file "{id}.new".
constexpr std::size_t kIdLength = 12;
constexpr std::string_view kRecordSuffix = ".tmp";
constexpr std::string_view kStagingSuffix = ".new";
constexpr std::size_t kLibraryUnique = 7;  // "." and six, as mkstemp makes them

bool is_record_name(std::string_view name) {
  if (name.size() != kIdLength + kRecordSuffix.size() || !name.ends_with(kRecordSuffix)) return false;
  return std::all_of(name.begin(), name.begin() + kIdLength,
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// ".{name}.XXXXXX", or the ".{name}.XXXXXX.XXXXXX" a library writing to
// such a temporary makes of it.
bool is_save_temporary(std::string_view entry, std::string_view name) {
  if (files::is_atomic_temp_name(entry, name)) return true;
  if (entry.size() <= kLibraryUnique) return false;
  auto inner = entry.substr(0, entry.size() - kLibraryUnique);
  return files::is_atomic_temp_name(inner, name) && files::is_atomic_temp_name(entry, inner.substr(1));
}

void remove_temporaries_of(const fs::path& target) {
  const std::string name = target.filename().native();
  if (name.empty()) return;
  sweep_matching(target.parent_path(), [&name](std::string_view entry) { return is_save_temporary(entry, name); });
}

// The target a complete record names: its bytes end with one NUL, so a
// record cut short by a kill names nothing (its save had made nothing yet).
std::optional<fs::path> recorded_target(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 2 * 4096) return std::nullopt;  // no path is that long
  }
  if (text.size() < 2 || text.back() != '\0') return std::nullopt;
  text.pop_back();
  if (text.find('\0') != std::string::npos || !text.starts_with('/')) return std::nullopt;
  return fs::path(std::move(text));
}

}  // namespace

bool is_write_temporary(std::string_view name) {
  return is_temporary_of(name, kDataFolderTargets) || is_temporary_of(name, kPluginsFolderTargets) ||
         is_temporary_of(name, kSkillFolderTargets) || is_temporary_of(name, kDocumentTargets);
}

void remove_stale_write_temporaries(const fs::path& data_dir) {
  sweep(data_dir, kDataFolderTargets);
  sweep(data_dir, kDocumentTargets);
  sweep(data_dir / "plugins", kPluginsFolderTargets);
  each_folder_below(data_dir / "skills", [](const fs::path& dir) { sweep(dir, kSkillFolderTargets); });
  each_folder_below(data_dir / "businesses", [](const fs::path& dir) { sweep(dir, kDocumentTargets); });
  sweep_matching(data_dir / "site-briefs", is_brief_temporary);
}

PendingSave::PendingSave(const fs::path& data_dir, const fs::path& target) { start(data_dir, target); }

PendingSave::PendingSave(const fs::path& target) {
  if (auto data = data_dir()) start(*data, target);
}

void PendingSave::start(const fs::path& data_dir, const fs::path& target) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(target, ec);
  if (ec) return;
  const fs::path folder = data_dir / std::string(kFolder);
  // The data folder is made elsewhere; a save never makes it.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = files::random_name_part(kIdLength) + std::string(kRecordSuffix);
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return;
    }
    // A sweep that took the record between its creation and this lock
    // removed it: make another.
    struct stat st {};
    if (::flock(fd.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &st) != 0) {
      ::unlinkat(dir.get(), name.c_str(), 0);
      return;
    }
    if (st.st_nlink == 0) continue;
    std::string text = absolute.native();
    text.push_back('\0');
    // Not flushed: it is for a killed save, whose written pages the system
    // keeps, and a save waits on no second flush.
    if (!files::write_all(fd.get(), text)) {
      ::unlinkat(dir.get(), name.c_str(), 0);
      return;
    }
    record_ = folder / name;
    lock_ = std::move(fd);
    return;
  }
}

PendingSave::~PendingSave() {
  // Removed while still held, so no sweep finds it unheld first.
  if (record_) ::unlink(record_->c_str());
}

std::optional<fs::path> PendingSave::staging_path() const {
  if (!record_) return std::nullopt;
  auto name = record_->filename().native();
  return record_->parent_path() / (name.substr(0, kIdLength) + std::string(kStagingSuffix));
}

void remove_stale_pending_saves(const fs::path& data_dir) {
  const fs::path folder = data_dir / std::string(kFolder);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& record = it->path();
    const std::string name = record.filename().native();
    if (!is_record_name(name)) continue;
    UniqueFd fd(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its save is at work
    if (auto target = recorded_target(fd.get())) remove_temporaries_of(*target);
    const fs::path staging = folder / (name.substr(0, kIdLength) + std::string(kStagingSuffix));
    remove_temporaries_of(staging);
    if (files::atomic_temp_is_stale(staging)) ::unlink(staging.c_str());
    ::unlink(record.c_str());
  }
}

}  // namespace korv::data
