#include "data/avatars.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/bounded_read.hpp"
#include "core/files.hpp"
#include "core/store_door.hpp"
#include "core/utf8_text.hpp"
#include "data/data_folder.hpp"
#include "data/name_rules.hpp"
#include "data/pending_saves.hpp"
#include "data/text_file.hpp"
#include "platform/crypto.hpp"

namespace korv::data {
namespace {

std::optional<std::string_view> mime_for(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  auto ext = file_name.substr(dot + 1);
  if (!utf8::is_valid_utf8(ext)) return std::nullopt;
  std::string lower(ext);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "png") return "image/png";
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "gif") return "image/gif";
  if (lower == "webp") return "image/webp";
  return std::nullopt;
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string without_unicode_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    if (!utf8::is_unicode_space(utf8::next_code_point(text, i))) out.append(text.substr(start, i - start));
  }
  return out;
}

// The byte as the Latin-1 character of that code.
std::string latin1(unsigned char byte) {
  std::string out;
  if (byte < 0x80) {
    out.push_back(static_cast<char>(byte));
  } else {
    out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  }
  return out;
}

Result<std::filesystem::path> avatars_folder() {
  store_door::read(Store::BusinessFiles);
  auto data = data_dir();
  if (!data) return fail(std::move(data.error()));
  auto folder = *data / "avatars";
  if (auto made = files::create_dirs(folder); !made) return fail("Failed to create avatars dir: {}", made.error());
  return folder;
}

}  // namespace

Result<std::string> base64_decode(std::string_view input) {
  std::string text = without_unicode_space(input);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t g = 0; g + 4 <= text.size(); g += 4) {
    int v[4];
    for (int k = 0; k < 4; ++k) {
      auto c = static_cast<unsigned char>(text[g + k]);
      bool pad = k >= 2 && c == '=';
      v[k] = pad ? 0 : base64_value(c);
      if (v[k] < 0) return fail("Invalid base64 char: {}", latin1(c));
    }
    out.push_back(static_cast<char>(v[0] * 4 + v[1] / 16));
    bool third = text[g + 2] != '=';
    if (third) out.push_back(static_cast<char>((v[1] * 16 + v[2] / 4) & 0xFF));
    if (text[g + 3] != '=') out.push_back(static_cast<char>((v[2] * 64 + v[3]) & 0xFF));
  }
  return out;
}

Result<std::vector<AvatarFile>> list_avatar_files() {
  auto folder = avatars_folder();
  if (!folder) return fail(std::move(folder.error()));
  std::vector<AvatarFile> list;
  DIR* dir = ::opendir(folder->c_str());
  if (!dir) return list;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    auto mime = mime_for(name);
    if (!mime) continue;
    auto path = *folder / std::string(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // A FIFO or an oversized file among them is skipped, never waited on.
    auto bytes = files::read_regular_file(path, kMaxTextFileBytes);
    if (!bytes) continue;
    list.push_back({utf8::utf8_lossy(name), fmt::format("data:{};base64,{}", *mime, crypto::base64_encode(*bytes))});
  }
  ::closedir(dir);
  return list;
}

Result<std::string> save_avatar_file(const std::string& name, const std::string& data) {
  auto comma = data.find(',');
  if (comma == std::string::npos) return fail("Invalid data URL");
  auto bytes = base64_decode(std::string_view(data).substr(comma + 1));
  if (!bytes) return fail(std::move(bytes.error()));
  auto folder = avatars_folder();
  if (!folder) return fail(std::move(folder.error()));
  std::string stored = filter_avatar_name(name);
  store_door::change(Store::BusinessFiles);
  const auto path = *folder / stored;
  // Noted first, so that the next start removes the temporary a kill leaves.
  PendingSave pending(files::link_target(path).value_or(path));
  if (auto written = write_document(path, *bytes, &pending); !written) {
    return fail("Failed to write avatar: {}", written.error());
  }
  return stored;
}

}  // namespace korv::data
