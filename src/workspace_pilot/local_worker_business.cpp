#include "workspace_pilot/local_worker_business.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "core/bounded_read.hpp"
#include "core/utf8_text.hpp"
#include "data/text_file.hpp"

namespace korv::local_worker_business {
namespace {

constexpr std::size_t MAX_BUSINESS_ID = 100;

bool valid_business_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_BUSINESS_ID) return false;
  for (unsigned char c : id)
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '_') return false;
  return true;
}

}  // namespace

std::optional<std::filesystem::path> pilot_file(const std::filesystem::path& data_dir, std::string_view business_id,
                                                std::string_view extension) {
  if (!valid_business_id(business_id)) return std::nullopt;
  return data_dir / "workspace-pilots" / (std::string(business_id) + std::string(extension));
}

Result<std::optional<Json>> read(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Json>();
    return fail("Cannot verify business worker ownership");
  }
  if (!S_ISREG(st.st_mode)) return fail("Cannot verify business worker ownership");
  auto text = files::read_regular_file(path, data::kMaxTextFileBytes);
  if (!text || !utf8::is_valid_utf8(*text)) return fail("Cannot read business worker ownership");
  std::string_view rest = *text;
  while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  auto value = json::parse(rest, json::ReadOptions{.positions = false});
  if (!value) return fail("Invalid business worker ownership");
  return std::optional<Json>(std::move(*value));
}

Result<bool> selected_business_is_local(const std::filesystem::path& data_dir) {
  auto config = read(data_dir / "config.json");
  if (!config) return fail(std::move(config.error()));

  std::string id = "default";
  if (*config && (*config)->is_object()) {
    auto it = (*config)->find("activeBusinessId");
    if (it != (*config)->end() && !it->is_null()) {
      if (!it->is_string()) return fail("Invalid selected business");
      const auto& text = it->get_ref<const std::string&>();
      if (!text.empty()) id = text;
    }
  }
  // The id becomes part of file names below: check it before touching any.
  auto marker = pilot_file(data_dir, id, ".disconnected");
  if (!marker) return fail("Invalid selected business");

  struct stat st {};
  if (::lstat(marker->c_str(), &st) == 0) return false;
  if (errno != ENOENT) return fail("Cannot verify business connection");

  auto connection = read(*pilot_file(data_dir, id, ".json"));
  if (!connection) return fail(std::move(connection.error()));
  if (!*connection) return true;

  const Json& saved = **connection;
  auto business = saved.is_object() ? saved.find("businessId") : saved.end();
  if (!saved.is_object() || business == saved.end() || !business->is_string() ||
      business->get_ref<const std::string&>() != id)
    return fail("Business host identity mismatch");
  auto is_host = saved.find("isHost");
  if (is_host != saved.end() && is_host->is_boolean()) return is_host->get<bool>();
  return fail("Invalid business host ownership");
}

}  // namespace korv::local_worker_business
