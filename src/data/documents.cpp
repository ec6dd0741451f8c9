#include "data/documents.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "core/caller_path.hpp"
#include "core/caller_place.hpp"
#include "core/files.hpp"
#include "core/store_door.hpp"
#include "core/utf8_text.hpp"
#include "data/businesses.hpp"
#include "data/data_folder.hpp"
#include "data/name_rules.hpp"
#include "data/text_file.hpp"
#include "files/caller_item.hpp"
#include "files/user_file_save.hpp"

namespace korv::data {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProfileFile = "business-profile.md";
constexpr std::string_view kBuilderFile = "business-builder.json";
constexpr std::string_view kInvalidTargetDir = "Invalid targetDir: a folder name cannot hold a NUL character";

// A document of the data folder and the texts its commands answer with.
struct Document {
  std::string_view file;
  std::string_view saved;
  std::string_view write_error;
  std::string_view read_error;
};

constexpr Document kPersonality{"personality.md", "Personality saved", "Failed to write personality file: {}",
                                "Failed to read personality file: {}"};
constexpr Document kWebsiteInfo{"website-info.md", "Website info saved", "Failed to write website info: {}",
                                "Failed to read website info: {}"};
constexpr Document kTrueCalling{"true-calling.json", "True calling state saved",
                                "Failed to write true calling state: {}", "Failed to read true calling state: {}"};
constexpr Document kUserProfile{"user-profile.md", "User profile saved", "Failed to write user profile: {}", ""};

Result<std::string> save_in_data_folder(const Document& doc, const std::string& content) {
  store_door::change(Store::BusinessFiles);
  auto data = data_dir();
  if (!data) return fail(std::move(data.error()));
  if (auto made = files::create_dirs(*data); !made) return fail("Failed to create .korv directory: {}", made.error());
  if (auto written = write_document(*data / std::string(doc.file), content); !written) {
    return fail(fmt::runtime(doc.write_error), written.error());
  }
  return std::string(doc.saved);
}

// The file's text, the empty text when it does not exist, else `read_error`.
Result<std::string> read_or_empty(const fs::path& path, std::string_view read_error) {
  store_door::read(Store::BusinessFiles);
  if (!path_exists(path)) return std::string();
  auto text = read_text(path);
  if (!text) return fail(fmt::runtime(read_error), text.error());
  return std::move(*text);
}

Result<std::string> read_in_data_folder(const Document& doc) {
  auto data = data_dir();
  if (!data) return fail(std::move(data.error()));
  return read_or_empty(*data / std::string(doc.file), doc.read_error);
}

// `targetDir` counts when given and not blank; it is then used as it came.
// A NUL would cut the path short, so it is refused.
Result<std::optional<fs::path>> override_folder(const std::optional<std::string>& target_dir) {
  if (!target_dir || utf8::is_blank(*target_dir)) return std::optional<fs::path>();
  if (!paths::usable(*target_dir)) return fail(std::string(kInvalidTargetDir));
  return std::optional<fs::path>(fs::path(*target_dir));
}

// Writes the profile into `folder`, made (the user's alone) with its missing
// parents when needed. The folder may be one a caller named, so it goes the
// road of the file browser's saves: every link on the way judged, the folder
// held by descriptor from then on, and another user's link or file at the
// name refused rather than followed or written.
Status save_profile_in(const fs::path& folder, std::string_view content, std::string_view make_error,
                       std::string_view write_error) {
  store_door::change(Store::BusinessFiles);
  auto held = files::open_folder(folder.native(), files::OnTheWay::Make, 0700);
  if (!held) return fail(fmt::runtime(make_error), held.error());
  if (content.size() > kMaxTextFileBytes)
    return fail(fmt::runtime(write_error), fmt::format("Document is larger than {} bytes", kMaxTextFileBytes));
  // From the folder held: what stands at the name now is judged like any
  // file a caller names.
  if (auto saved = file_browser::save_user_file_in(*held, kProfileFile, content, 0600); !saved)
    return fail(fmt::runtime(write_error), saved.error());
  return {};
}

// The profile in the override folder, read from the folder found on the
// resolver's walk; nothing where there is none (nothing at the name, a
// dangling link, a folder on the way missing).
Result<std::optional<std::string>> read_override_profile(const fs::path& folder) {
  auto item = file_browser::find_item((folder / std::string(kProfileFile)).native(), files::AtEnd::Follow);
  if (!item && file_browser::names_nothing(item.error())) return std::optional<std::string>();
  if (!item) return fail(std::move(item.error()));
  if (!item->followed) return std::optional<std::string>();
  auto bytes = file_browser::read_item(*item, kMaxTextFileBytes);
  if (!bytes) return fail(std::move(bytes.error().message));
  if (!utf8::is_valid_utf8(*bytes)) return fail(std::string(kNotUtf8));
  return std::optional<std::string>(std::move(*bytes));
}

// Whether two names lead to one folder ("..", links and relative forms
// included): the same device and inode. A folder that cannot be looked at
// counts as the same one, so that no profile is deleted on a guess.
bool same_folder(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return true;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

Result<std::string> get_user_profile() {
  store_door::read(Store::BusinessFiles);
  auto data = data_dir();
  if (!data) return fail(std::move(data.error()));
  auto text = read_text(*data / std::string(kUserProfile.file));
  if (!text) return fail("Profile not found");
  return std::move(*text);
}

Result<std::string> save_user_profile(const std::string& content) { return save_in_data_folder(kUserProfile, content); }
Result<std::string> save_personality(const std::string& content) { return save_in_data_folder(kPersonality, content); }
Result<std::string> load_personality() { return read_in_data_folder(kPersonality); }
Result<std::string> save_website_info(const std::string& content) { return save_in_data_folder(kWebsiteInfo, content); }
Result<std::string> get_website_info() { return read_in_data_folder(kWebsiteInfo); }
Result<std::string> save_tc_state(const std::string& content) { return save_in_data_folder(kTrueCalling, content); }
Result<std::string> get_tc_state() { return read_in_data_folder(kTrueCalling); }

Result<std::string> save_site_brief(const std::string& site_id, const std::string& content) {
  store_door::change(Store::BusinessFiles);
  auto data = data_dir();
  if (!data) return fail(std::move(data.error()));
  auto folder = *data / "site-briefs";
  if (auto made = files::create_dirs(folder); !made) return fail("Failed to create site-briefs directory: {}", made.error());
  auto id = filter_site_id(site_id);
  if (!id) return fail("Invalid site ID");
  if (auto written = write_document(folder / (*id + ".md"), content); !written) {
    return fail("Failed to write site brief: {}", written.error());
  }
  return std::string("Site brief saved");
}

Result<std::string> get_site_brief(const std::string& site_id) {
  auto data = data_dir();
  if (!data) return fail(std::move(data.error()));
  auto id = filter_site_id(site_id);
  if (!id) return fail("Invalid site ID");
  return read_or_empty(*data / "site-briefs" / (*id + ".md"), "Failed to read site brief: {}");
}

Result<std::string> save_business_profile(const std::string& content, const std::optional<std::string>& business_id,
                                          const std::optional<std::string>& target_dir) {
  auto override_or_error = override_folder(target_dir);
  if (!override_or_error) return fail(std::move(override_or_error.error()));
  const auto& override_dir = *override_or_error;
  fs::path folder;
  if (override_dir) {
    folder = *override_dir;
  } else {
    auto dir = get_business_dir(business_id);
    if (!dir) return fail(std::move(dir.error()));
    folder = std::move(*dir);
  }
  if (auto saved = save_profile_in(folder, content, "Failed to create business directory: {}",
                                   "Failed to write business profile: {}");
      !saved)
    return fail(std::move(saved.error()));
  if (override_dir) {
    // The profile lives in one place: the business folder's copy goes.
    if (auto business = get_business_dir(business_id); business && !same_folder(*business, *override_dir)) {
      std::error_code ec;
      fs::remove(*business / std::string(kProfileFile), ec);
    }
  }
  return std::string("Business profile saved");
}

Result<std::string> get_business_profile(const std::optional<std::string>& business_id,
                                         const std::optional<std::string>& target_dir) {
  store_door::read(Store::BusinessFiles);
  auto override_or_error = override_folder(target_dir);
  if (!override_or_error) return fail(std::move(override_or_error.error()));
  const auto& override_dir = *override_or_error;
  if (override_dir) {
    // The folder may be one a caller named: the profile is found on the
    // resolver's walk, and another user's link in a shared folder, on the
    // way or at the name, is refused as the save refuses it.
    auto text = read_override_profile(*override_dir);
    if (!text) return fail("Failed to read business profile: {}", text.error());
    if (*text) return std::move(**text);
  }
  auto business = get_business_dir(business_id);
  if (!business) return fail(std::move(business.error()));
  auto path = *business / std::string(kProfileFile);
  if (!path_exists(path)) return std::string();
  // The business folder's copy moves to the folder named at its next save
  // there (save_business_profile): a read changes nothing.
  auto text = read_text(path);
  if (!text) return fail("Failed to read business profile: {}", text.error());
  return std::move(*text);
}

Result<std::string> save_bb_state(const std::string& content, const std::optional<std::string>& business_id) {
  store_door::change(Store::BusinessFiles);
  auto dir = get_business_dir(business_id);
  if (!dir) return fail(std::move(dir.error()));
  if (auto made = files::create_dirs(*dir); !made) return fail("Failed to create business directory: {}", made.error());
  if (auto written = write_document(*dir / std::string(kBuilderFile), content); !written) {
    return fail("Failed to write business builder state: {}", written.error());
  }
  return std::string("Business builder state saved");
}

Result<std::string> get_bb_state(const std::optional<std::string>& business_id) {
  auto dir = get_business_dir(business_id);
  if (!dir) return fail(std::move(dir.error()));
  return read_or_empty(*dir / std::string(kBuilderFile), "Failed to read business builder state: {}");
}

}  // namespace korv::data
