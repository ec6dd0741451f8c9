#include "core/trusted_programs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/sys_error.hpp"
#include "core/utf8_text.hpp"

namespace korv::programs {
namespace {

namespace fs = std::filesystem;

// Paths go into answers and log lines: never as invalid UTF-8.
std::string shown(const fs::path& p) { return utf8::utf8_lossy(p.native()); }

bool root_or_us(uid_t uid) { return uid == 0 || uid == ::geteuid(); }
bool others_may_write(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

Judgement refused(std::string reason) { return {Judgement::Refused, std::move(reason)}; }

// Another user's item as a reason; nothing when it is root's or ours.
std::optional<std::string> stranger(std::string_view item, const struct stat& st) {
  if (!root_or_us(st.st_uid)) return fmt::format("{} belongs to another user ({})", item, files::user_name(st.st_uid));
  return std::nullopt;
}

Judgement judge(const fs::path& path, bool folder) {
  if (!path.is_absolute()) return refused("a relative path names the working folder");
  struct Step {
    fs::path folder;
    bool shared_sticky;
  };
  struct stat st {};
  if (::stat("/", &st) != 0) return {Judgement::Missing, errno_text(errno)};
  if (auto theirs = stranger("/", st)) return refused(*theirs);
  if (others_may_write(st)) return refused("/ may be written by others");
  std::vector<Step> way{{"/", false}};
  std::deque<std::string> todo;
  for (const auto& part : path.relative_path()) todo.push_back(part.native());
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (way.size() > 1) way.pop_back();
      continue;
    }
    const fs::path next = way.back().folder / part;
    // The item judged is "it" in a reason; one on the way is named.
    const std::string item = todo.empty() ? "it" : shown(next);
    if (::lstat(next.c_str(), &st) != 0) return {Judgement::Missing, fmt::format("{}: {}", shown(next), errno_text(errno))};
    if (auto theirs = stranger(item, st)) return refused(*theirs);
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(next, ec);
      if (ec) return refused(fmt::format("{}: {}", shown(next), ec.message()));
      if (++links > 40) return refused(errno_text(ELOOP));
      std::vector<std::string> parts;
      for (const auto& p : target.relative_path()) parts.push_back(p.native());
      todo.insert(todo.begin(), parts.begin(), parts.end());
      if (target.is_absolute()) way.resize(1);
      continue;
    }
    if (todo.empty() && !folder && S_ISREG(st.st_mode)) {
      if (others_may_write(st)) return refused("it may be written by others");
      if (way.back().shared_sticky)
        return refused(fmt::format("{} is a folder everyone may write", shown(way.back().folder)));
      if (::access(next.c_str(), X_OK) != 0) return {Judgement::NotExecutable, errno_text(EACCES)};
      return {Judgement::Trusted, {}};
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!todo.empty() || folder) return {Judgement::Missing, fmt::format("{}: {}", shown(next), errno_text(ENOTDIR))};
      return refused("it is not a regular file");
    }
    const bool shared = others_may_write(st);
    if (shared && !(st.st_mode & S_ISVTX)) return refused(fmt::format("{} may be written by others", item));
    way.push_back({next, shared});
  }
  if (!folder) return refused("it is a folder");
  if (way.back().shared_sticky) return refused("it is a folder everyone may write");
  return {Judgement::Trusted, {}};
}

}  // namespace

Judgement judge_program(const fs::path& path) { return judge(path, false); }
Judgement judge_folder(const fs::path& path) { return judge(path, true); }

std::string Lookup::passed_over_text() const {
  if (passed_over.empty()) return {};
  std::string text = "passed over ";
  for (std::size_t i = 0; i < passed_over.size(); ++i) {
    if (i) text += "; ";
    text += passed_over[i];
  }
  return text;
}

std::vector<fs::path> path_candidates(std::string_view name, std::string_view search_path) {
  std::vector<fs::path> candidates;
  for (;;) {
    const auto colon = search_path.find(':');
    candidates.push_back(fs::path(search_path.substr(0, colon)) / name);
    if (colon == std::string_view::npos) return candidates;
    search_path.remove_prefix(colon + 1);
  }
}

std::optional<std::string> passed_over_reason(const fs::path& candidate, const Judgement& judged) {
  if (!candidate.is_absolute()) {
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) return std::nullopt;  // nothing there to pass over
    return fmt::format("the PATH entry \"{}\": it names the working folder", shown(candidate.parent_path()));
  }
  if (judged.kind == Judgement::Refused) return fmt::format("{}: {}", shown(candidate), judged.reason);
  return std::nullopt;
}

Lookup find_on_path(std::string_view name, std::string_view search_path) {
  Lookup lookup{.error = ENOENT};
  for (const fs::path& candidate : path_candidates(name, search_path)) {
    // A relative candidate is never judged: it names the working folder.
    const Judgement judged = candidate.is_absolute() ? judge_program(candidate) : Judgement{};
    if (judged.trusted()) {
      lookup.found = candidate;
      return lookup;
    }
    if (auto why = passed_over_reason(candidate, judged)) lookup.passed_over.push_back(std::move(*why));
    if (judged.kind == Judgement::NotExecutable) lookup.error = EACCES;
  }
  return lookup;
}

bool not_told_yet(std::string_view program, std::string_view text) {
  static std::mutex mutex;
  static std::set<std::string> told;
  std::lock_guard lock(mutex);
  return told.insert(std::string(program) + '\0' + std::string(text)).second;
}

std::string process_search_path() {
  const char* path = std::getenv("PATH");
  return path && *path ? path : "/bin:/usr/bin";
}

std::string judged_search_path(std::string_view search_path) {
  std::string judged;
  std::vector<std::string_view> kept;
  for (;;) {
    const auto colon = search_path.find(':');
    const std::string_view entry = search_path.substr(0, colon);
    const bool seen = std::find(kept.begin(), kept.end(), entry) != kept.end();
    if (!seen && !entry.empty() && entry.front() == '/' && judge_folder(fs::path(entry)).trusted()) {
      kept.push_back(entry);
      if (!judged.empty()) judged += ':';
      judged += entry;
    }
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  return judged.empty() ? "/bin:/usr/bin" : judged;
}

}  // namespace korv::programs
