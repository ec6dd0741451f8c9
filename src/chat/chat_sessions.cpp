#include "chat/chat_sessions.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/files.hpp"
#include "core/store_door.hpp"
#include "core/sys_error.hpp"
#include "core/utf8_text.hpp"
#include "data/data_folder.hpp"

namespace korv::chat {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kNoHomeForReading = "Cannot determine home directory";

Result<fs::path> projects_root(std::string_view no_home) {
  store_door::read(Store::Chat);
  auto home = data::home_folder();
  if (!home) return fail(std::string(no_home));
  return *home / ".korv" / "projects";
}

Status check_ids(std::initializer_list<std::pair<std::string_view, const std::string*>> ids) {
  for (const auto& [key, value] : ids)
    if (!is_single_name(*value)) return fail("Invalid {}: it must name one folder entry", key);
  return {};
}

// Sub-folders in listing order, symbolic links not counted. `ec` tells
// whether the folder could be opened; entries that cannot be read are skipped.
std::vector<fs::path> sub_folders(const fs::path& dir, std::error_code& ec) {
  std::vector<fs::path> out;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory && !type_ec) out.push_back(it->path());
  }
  ec.clear();
  return out;
}

std::string name_text(const fs::path& p) { return utf8::utf8_lossy(p.filename().native()); }

// `name` of a "project.json" or "topic.json" when it is a JSON string.
std::string display_name(const fs::path& file, const std::string& fallback) {
  auto text = files::read_file(file);
  if (!text || !utf8::is_valid_utf8(*text)) return fallback;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return fallback;
  auto name = value->find("name");
  if (name == value->end() || !name->is_string()) return fallback;
  return name->get<std::string>();
}

std::uint64_t modified_seconds(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// The number of messages of a readable session file with at least one.
std::optional<std::size_t> message_count(const fs::path& file) {
  auto text = files::read_file(file);
  if (!text || !utf8::is_valid_utf8(*text)) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  auto messages = value->find("messages");
  if (messages == value->end() || !messages->is_array() || messages->empty()) return std::nullopt;
  return messages->size();
}

}  // namespace

bool is_single_name(std::string_view id) {
  // A NUL would end the path early, where the id no longer names its entry.
  constexpr std::string_view kSeparators("/\\\0", 3);
  return !id.empty() && id != "." && id != ".." && id.find_first_of(kSeparators) == std::string_view::npos;
}

Result<Json> list_sessions() {
  auto root = projects_root(kNoHomeForReading);
  if (!root) return fail(std::move(root.error()));
  std::error_code ec;
  const auto project_dirs = sub_folders(*root, ec);
  if (ec) return fail(errno_text(ec.value()));

  struct Found {
    std::uint64_t modified;
    Json summary;
  };
  std::vector<Found> found;
  for (const auto& project : project_dirs) {
    const std::string project_id = name_text(project);
    if (project_id == "cron-pulse" || project_id == "news-scanner") continue;
    const std::string project_name = display_name(project / "project.json", project_id);
    std::error_code topics_ec;
    for (const auto& topic : sub_folders(project / "topics", topics_ec)) {
      const std::string topic_id = name_text(topic);
      const std::string topic_name = display_name(topic / "topic.json", topic_id);
      std::error_code sessions_ec;
      fs::directory_iterator it(topic / "sessions", sessions_ec);
      if (sessions_ec) continue;
      for (; it != fs::directory_iterator(); it.increment(sessions_ec)) {
        if (sessions_ec) break;
        const std::string file_name = it->path().filename().native();
        if (file_name.size() <= 5 || !file_name.ends_with(".json")) continue;
        const auto count = message_count(it->path());
        if (!count) continue;
        const std::uint64_t modified = modified_seconds(it->path());
        found.push_back({modified, Json{{"messageCount", *count},
                                        {"modifiedTs", modified},
                                        {"projectId", project_id},
                                        {"projectName", project_name},
                                        {"sessionId", utf8::utf8_lossy(file_name.substr(0, file_name.size() - 5))},
                                        {"topicId", topic_id},
                                        {"topicName", topic_name}}});
      }
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.modified > b.modified; });
  Json out = Json::array();
  for (auto& f : found) out.push_back(std::move(f.summary));
  return out;
}

Result<Json> read_session(const std::string& project_id, const std::string& topic_id, const std::string& session_id) {
  if (auto ok = check_ids({{"projectId", &project_id}, {"topicId", &topic_id}, {"sessionId", &session_id}}); !ok)
    return fail(std::move(ok.error()));
  auto root = projects_root(kNoHomeForReading);
  if (!root) return fail(std::move(root.error()));
  const fs::path file = *root / project_id / "topics" / topic_id / "sessions" / (session_id + ".json");
  auto text = files::read_file(file);
  if (!text) return fail("Failed to read session: {}", text.error());
  if (!utf8::is_valid_utf8(*text)) return fail("Failed to read session: stream did not contain valid UTF-8");
  auto value = json::parse(*text);
  if (!value) return fail("Failed to parse session: {}", value.error());
  return std::move(*value);
}

Result<std::string> clear_chat_history(const std::string& project_id, const std::string& topic_id) {
  if (auto ok = check_ids({{"projectId", &project_id}, {"topicId", &topic_id}}); !ok) return fail(std::move(ok.error()));
  store_door::change(Store::Chat);
  auto root = projects_root(data::kNoHome);
  if (!root) return fail(std::move(root.error()));
  const fs::path dir = *root / project_id / "topics" / topic_id / "sessions";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::string("Chat history cleared");
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail("Failed to read sessions dir: {}", errno_text(ec.value()));
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // Deleted as files: a sub-folder cannot be, and stays with its contents.
  for (const auto& entry : entries) (void)::unlink(entry.c_str());
  return std::string("Chat history cleared");
}

}  // namespace korv::chat
