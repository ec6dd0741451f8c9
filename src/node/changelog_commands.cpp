#include "node/changelog_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "core/utf8_text.hpp"
#include "core/caller_path.hpp"
#include "core/caller_place.hpp"
#include "core/files.hpp"
#include "core/sys_error.hpp"
#include "files/caller_item.hpp"
#include "core/process.hpp"
#include "core/unicode_space.hpp"
#include "platform/http/http_client.hpp"

namespace korv::node {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNoteItems = 40;
// A notes file is read whole up to this bound ("File is larger than 8388608 bytes").
constexpr std::size_t kMaxNotesBytes = 8 * 1024 * 1024;
constexpr auto kChangelogTimeout = std::chrono::seconds(10);

std::mutex& base_mutex() {
  static std::mutex m;
  return m;
}
std::string& base_value() {
  static auto* v = new std::string("https://releases.korvane.app");
  return *v;
}

// Lines as the standard library splits them: at "\n", a "\r" before it
// dropped, a last line without "\n" kept.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

std::string_view trim(std::string_view text) { return unicode::trim_unicode_space(text); }

// Every git run: no program the repository's own configuration names is
// started (file-system monitor, hooks, pager, signature checks).
Result<process::Output> git(int repo, std::vector<std::string> args) {
  process::SpawnOptions options;
  options.program = "git";
  options.args = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-c", "core.pager=cat",
                  "-c", "log.showSignature=false"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.cwd_fd = repo;
  options.env.set["GIT_OPTIONAL_LOCKS"] = "0";
  options.env.set["GIT_TERMINAL_PROMPT"] = "0";
  options.stdin_mode = process::Stdio::Null;
  return process::run(options);
}

// Trimmed standard output of a successful run that is valid UTF-8.
std::optional<std::string> git_text(int repo, std::vector<std::string> args) {
  auto run = git(repo, std::move(args));
  if (!run || !run->status.success() || !utf8::is_valid_utf8(run->out)) return std::nullopt;
  return std::string(trim(run->out));
}

std::size_t non_blank_lines(std::string_view text) {
  std::size_t n = 0;
  for (auto line : split_lines(text)) {
    if (!trim(line).empty()) ++n;
  }
  return n;
}

}  // namespace

std::string release_storage_base() {
  std::lock_guard lock(base_mutex());
  return base_value();
}

void set_release_storage_base(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  std::lock_guard lock(base_mutex());
  base_value() = std::move(base);
}

Result<Json> fetch_changelog() {
  http::Request request;
  request.url = release_storage_base() + "/changelog.json";
  request.timeout = kChangelogTimeout;
  auto response = http::send(request);
  if (!response) return fail("Fetch failed: {}", response.error());
  if (response->status < 200 || response->status > 299)
    return fail("HTTP {}", http::status_text(response->status));
  if (!utf8::is_valid_utf8(response->body)) return fail("Read failed: {}", "response body is not valid UTF-8");
  auto doc = json::parse(response->body);
  if (!doc) return fail("Parse failed: {}", doc.error());
  return std::move(*doc);
}

namespace {

// The commit subjects of the repository whose folder is held at `repo`:
// every git run starts in that very folder.
Result<std::vector<std::string>> changelog_of(int repo);

// What the path names, found on the resolver's walk (a link of another user
// in a shared folder refused, on the way or at the end); nothing there when
// no metadata can be read.
Result<std::optional<file_browser::CallerItem>> find_source(const std::string& path) {
  // A text holding a NUL names nothing (the system would see a shorter one).
  if (!paths::usable(path)) return std::optional<file_browser::CallerItem>();
  auto item = file_browser::find_item(path, files::AtEnd::Follow);
  if (!item) {
    if (file_browser::names_nothing(item.error()) || item.error() == errno_text(EACCES) ||
        item.error() == errno_text(ELOOP))
      return std::optional<file_browser::CallerItem>();
    return fail(std::move(item.error()));
  }
  if (!item->followed) return std::optional<file_browser::CallerItem>();
  return std::optional<file_browser::CallerItem>(std::move(*item));
}

}  // namespace

Result<std::vector<std::string>> git_get_changelog(std::string repo_path) {
  if (!paths::usable(repo_path)) return fail("Path does not exist");
  // The folder found once and held: git runs in it, whatever its path leads
  // to by then.
  auto held = files::open_folder(repo_path);
  if (!held) {
    auto found = find_source(repo_path);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return fail("Path does not exist");
    // There, but no folder that can be entered.
    return fail("Selected folder is not a valid Git repository");
  }
  return changelog_of(held->fd.get());
}

namespace {

Result<std::vector<std::string>> changelog_of(int repo) {

  // Whether this is a work tree, asked without refreshing the index: that
  // refresh (as `git status` does it) may run the repository's own filters.
  // Git that cannot be started (none found, or only one passed over) is told
  // as such: the folder may well be a repository.
  auto asked = git(repo, {"rev-parse", "--is-inside-work-tree"});
  if (!asked) return fail("Git could not be run: {}", asked.error());
  if (!asked->status.success() || !utf8::is_valid_utf8(asked->out) || trim(asked->out) != "true")
    return fail("Selected folder is not a valid Git repository");

  std::string tag = git_text(repo, {"describe", "--tags", "--abbrev=0"}).value_or("");
  std::vector<std::string> listing = {"log"};
  if (tag.empty()) {
    listing.push_back("-20");
  } else {
    auto since = git(repo, {"log", "--format=%s", "--no-merges", "--end-of-options", tag + "..HEAD"});
    bool enough = since && since->status.success() && utf8::is_valid_utf8(since->out) &&
                  non_blank_lines(since->out) >= 2;
    if (!enough) {
      auto earlier = git_text(repo, {"describe", "--tags", "--abbrev=0", "--end-of-options", tag + "^"});
      if (earlier && !earlier->empty()) tag = *earlier;
    }
  }
  listing.push_back("--format=%s");
  listing.push_back("--no-merges");
  if (!tag.empty()) {
    listing.push_back("--end-of-options");
    listing.push_back(tag + "..HEAD");
  }
  auto log = git(repo, listing);
  if (!log) return fail("Failed to execute git log: {}", log.error());
  if (!log->status.success()) return fail("git log failed: {}", utf8::utf8_lossy(log->err));

  std::vector<std::string> subjects;
  const std::string text = utf8::utf8_lossy(log->out);
  for (auto line : split_lines(text)) {
    auto subject = trim(line);
    if (!subject.empty()) subjects.emplace_back(subject);
  }
  return subjects;
}

}  // namespace

std::vector<std::string> release_note_items(std::string_view text) {
  std::vector<std::string> items;
  auto take = [&](std::string_view item) { items.emplace_back(item); };
  for (auto raw : split_lines(text)) {
    if (items.size() >= kMaxNoteItems) break;
    std::string_view line = trim(raw);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.size() == 1) {
      take(line);
    } else if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ ")) {
      auto rest = trim(line.substr(2));
      if (!rest.empty()) take(rest);
    } else if (line.size() == 2) {
      take(line);
    } else if (line.starts_with("1. ") || line.starts_with("2. ") || line.starts_with("3. ")) {
      auto rest = trim(line.substr(line.find(' ') + 1));
      if (!rest.empty()) take(rest);
    } else {
      take(line);
    }
  }
  return items;
}

Result<std::vector<std::string>> scan_updates_source(std::string path) {
  if (!paths::usable(path)) return fail("Path does not exist");
  // A folder is found once and held, and git runs in it.
  auto held = files::open_folder(path);
  if (held) return changelog_of(held->fd.get());
  if (files::is_link_refusal(held.error())) return fail(std::move(held.error()));
  auto found = find_source(path);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return fail("Path does not exist");
  const auto& item = **found;
  if (S_ISREG(item.followed->st_mode)) {
    // Read from the folder found, never by the path again, and with a bound.
    auto text = file_browser::read_item(item, kMaxNotesBytes);
    if (!text) return fail("Cannot read file: {}", text.error().message);
    if (!utf8::is_valid_utf8(*text)) return fail("Cannot read file: {}", "stream did not contain valid UTF-8");
    return release_note_items(*text);
  }
  // A folder the walk could not enter.
  if (S_ISDIR(item.followed->st_mode)) return fail("Selected folder is not a valid Git repository");
  return fail("Path is neither a file nor a directory");
}

}  // namespace korv::node
