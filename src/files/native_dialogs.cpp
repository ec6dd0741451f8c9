#include "files/native_dialogs.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <ranges>

#include "core/utf8_text.hpp"
#include "core/bounded_read.hpp"
#include "core/caller_place.hpp"
#include "core/caller_path.hpp"
#include "core/dialogs.hpp"
#include "core/files.hpp"
#include "core/store_door.hpp"
#include "core/surrounding_places.hpp"
#include "core/sys_error.hpp"
#include "data/data_folder.hpp"
#include "files/caller_item.hpp"
#include "files/file_ops.hpp"
#include "files/fs_entry.hpp"
#include "platform/crypto.hpp"

namespace korv::file_browser {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxAvatarBytes = 2 * 1024 * 1024;
constexpr std::size_t kCrashLogView = 50'000;
// A dialog's arguments past these bounds hold the toolkit (and the window)
// for seconds, or make GTK's own chooser stop in a modal error box: a path of
// PATH_MAX bytes or more, or with a name longer than NAME_MAX, names nothing,
// and a filter of thousands of extensions, or named or matching by a text
// longer than a file name, filters nothing a user would choose from.
constexpr std::size_t kMaxDialogExtensions = 256;
constexpr std::size_t kMaxDialogNameBytes = NAME_MAX;

Status usable_default_path(const std::optional<std::string>& default_path) {
  if (!default_path) return {};
  if (default_path->size() >= PATH_MAX)
    return fail("defaultPath is too long: a path of {} bytes or more names nothing", PATH_MAX);
  for (const auto name : std::views::split(*default_path, '/'))
    if (name.size() > kMaxDialogNameBytes)
      return fail("defaultPath is too long: a name of more than {} bytes names nothing", kMaxDialogNameBytes);
  return {};
}

// Without extensions there is no filter, and its name goes nowhere.
Status usable_filter(const std::optional<std::string>& name,
                     const std::optional<std::vector<std::string>>& extensions) {
  if (!extensions) return {};
  if (name && name->size() > kMaxDialogNameBytes)
    return fail("filterName is too long: at most {} bytes", kMaxDialogNameBytes);
  if (extensions->size() > kMaxDialogExtensions)
    return fail("Too many extensions: a filter holds at most {}", kMaxDialogExtensions);
  for (const auto& extension : *extensions)
    if (extension.size() > kMaxDialogNameBytes)
      return fail("An extension is too long: at most {} bytes", kMaxDialogNameBytes);
  return {};
}

// A dialog's answer as the frontend gets it: the path as text, or null on
// cancel. Without a dialog service there is nothing to answer with.
Result<std::optional<fs::path>> run_dialog(const dialogs::Request& request) {
  auto chosen = dialogs::show(request);
  if (!chosen) return fail("Dialog unavailable: {}", chosen.error());
  return *chosen;
}

Result<std::optional<std::string>> as_text(Result<std::optional<fs::path>> chosen) {
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return std::optional<std::string>();
  return std::optional<std::string>(path_text(**chosen));
}

std::string avatar_mime(const fs::path& path) {
  auto ext = split_name(path.filename().native()).extension;
  if (!ext) return "image/jpeg";
  std::string lower = *ext;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "png") return "image/png";
  if (lower == "gif") return "image/gif";
  if (lower == "webp") return "image/webp";
  if (lower == "bmp") return "image/bmp";
  return "image/jpeg";
}

std::optional<fs::path> crash_log_path() {
  auto home = data::home_folder();
  if (!home) return std::nullopt;
  return *home / ".korv" / "crash.log";
}

}  // namespace

std::optional<fs::path> xdg_user_dir(std::string_view name) {
  auto home = data::home_folder();
  if (!home) return std::nullopt;
  fs::path config = *home / ".config";
  if (auto xdg = places::named_place("XDG_CONFIG_HOME")) config = *xdg;
  auto text = files::read_regular_file(config / "user-dirs.dirs", 64 * 1024);
  std::istringstream in(text ? *text : std::string());
  const std::string key = "XDG_" + std::string(name) + "_DIR=\"";
  std::optional<fs::path> found;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key) || !line.ends_with('"') || line.size() < key.size() + 1) continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) unescaped += value[i] == '\\' && i + 1 < value.size() ? value[++i] : value[i];
    if (unescaped.starts_with("$HOME")) {
      std::string rest = unescaped.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      found = rest.empty() ? *home : *home / rest.substr(1);
    } else if (unescaped.starts_with('/')) {
      found = fs::path(unescaped);
    }
  }
  return found;
}

// The starting folder handed to the toolkit, which opens it as it names it:
// none for a text that names nothing (a NUL would cut it short) or that
// leads through another user's link in a shared folder, as the resolver's
// walk judges it (the dialog then opens where the toolkit chooses).
namespace {
std::optional<fs::path> starting_folder(const std::optional<std::string>& default_path) {
  if (!default_path || !paths::usable(*default_path)) return std::nullopt;
  if (!judge_folder_for_child(*default_path)) return std::nullopt;
  return fs::path(*default_path);
}
}  // namespace

Result<std::optional<std::string>> pick_folder_dialog(std::optional<std::string> default_path) {
  if (auto usable = usable_default_path(default_path); !usable) return fail(std::move(usable.error()));
  dialogs::Request request{.kind = dialogs::Kind::PickFolder};
  request.folder = starting_folder(default_path);
  return as_text(run_dialog(request));
}

Result<std::optional<std::string>> pick_file_dialog(std::optional<std::string> title, std::optional<std::string> filter_name,
                                                    std::optional<std::vector<std::string>> extensions,
                                                    std::optional<std::string> default_path) {
  if (auto usable = usable_default_path(default_path); !usable) return fail(std::move(usable.error()));
  if (auto usable = usable_filter(filter_name, extensions); !usable) return fail(std::move(usable.error()));
  dialogs::Request request{.kind = dialogs::Kind::OpenFile, .title = title.value_or("")};
  request.folder = starting_folder(default_path);
  if (extensions) request.filters.push_back({filter_name.value_or("Files"), *extensions});
  return as_text(run_dialog(request));
}

Result<std::optional<std::string>> pick_avatar_image() {
  auto chosen = run_dialog({.kind = dialogs::Kind::OpenFile,
                            .title = "Choose avatar image",
                            .filters = {{"Images", {"jpg", "jpeg", "png", "webp", "gif", "bmp"}}}});
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return std::optional<std::string>();
  // The chooser answers a path: found on the resolver's walk and read from
  // the folder found, a regular file only (another user's link in a shared
  // folder or FIFO is refused, never followed or waited on).
  auto opened = files::open_file_found((*chosen)->native());
  if (!opened) return fail("Failed to read image: {}", opened.error().message);
  auto bytes = files::read_open_file(opened->get(), kMaxAvatarBytes);
  if (!bytes && bytes.error().fault == files::BoundedReadFault::TooLarge) return fail("Image is too large (max 2 MB)");
  if (!bytes) return fail("Failed to read image: {}", bytes.error().message);
  return std::optional<std::string>(fmt::format("data:{};base64,{}", avatar_mime(**chosen), crypto::base64_encode(*bytes)));
}

Result<std::string> get_documents_dir() {
  auto dir = xdg_user_dir("DOCUMENTS");
  if (!dir) return fail("Documents folder could not be located; choose a working folder.");
  return path_text(*dir);
}

Result<std::string> get_runtime_profile_dir() {
  auto home = data::home_folder();
  if (!home) return fail("Home directory unavailable");
  return path_text(*home / ".korv");
}

std::string get_crash_log() {
  store_door::read(Store::DataFolder);
  auto path = crash_log_path();
  if (!path) return "";
  auto text = files::read_file(*path);
  if (!text || !utf8::is_valid_utf8(*text)) return "";
  if (text->size() <= kCrashLogView) return *text;
  // The next character boundary at or after the cut.
  std::size_t start = text->size() - kCrashLogView;
  while (start < text->size() && (static_cast<unsigned char>((*text)[start]) & 0xC0) == 0x80) ++start;
  return text->substr(start);
}

Status clear_crash_log() {
  store_door::change(Store::DataFolder);
  auto path = crash_log_path();
  if (!path) return fail("No home dir");
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_text(errno));
  ::close(fd);
  return {};
}

}  // namespace korv::file_browser
