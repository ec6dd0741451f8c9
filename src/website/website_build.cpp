#include "website/website_build.hpp"

#include <ctime>
#include <system_error>
#include <utility>

#include "core/bounded_read.hpp"
#include "core/caller_path.hpp"
#include "core/caller_place.hpp"
#include "core/files.hpp"
#include "core/output_folder.hpp"
#include "core/resource_dir.hpp"
#include "core/utf8_text.hpp"
#include "data/pending_saves.hpp"
#include "data/text_file.hpp"
#include "node/node_location.hpp"
#include "website/relay_bake.hpp"

namespace korv::website {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemplatesFolder = "website-templates";

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

Result<Json> read_json_file(const fs::path& path, std::string_view what) {
  auto text = data::read_text(path);
  if (!text) return fail("read {}: {}", what, text.error());
  try {
    return Json::parse(*text);
  } catch (const Json::exception& e) {
    return fail("parse {}: {}", what, e.what());
  }
}

// A manifest `file` value stays inside its folder: relative, no "..".
bool is_safe_relative(std::string_view name) {
  fs::path p(name);
  if (p.is_absolute() || name.empty() || !paths::usable(name)) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

// A template file into `out` (see kMaxTemplateFileBytes).
Status read_template_file(const fs::path& path, std::string& out) {
  auto bytes = files::read_regular_file(path, kMaxTemplateFileBytes);
  if (!bytes) return fail(std::move(bytes.error().message));
  out = std::move(*bytes);
  return {};
}

std::string current_year() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return fmt::format("{:04}", local.tm_year + 1900);
}

std::string phone_digits(std::string_view phone) {
  std::string digits;
  for (char c : phone) {
    if ((c >= '0' && c <= '9') || c == '+') digits += c;
  }
  return digits;
}

// The names a manifest lists: the non-empty text `file` of each object in
// `pages`, the texts of `assets`; anything else is skipped.
std::vector<std::string> file_names(const Json& manifest, std::string_view key) {
  std::vector<std::string> names;
  auto list = manifest.find(key);
  if (list == manifest.end() || !list->is_array()) return names;
  const bool pages = key == "pages";
  for (const Json& entry : *list) {
    const Json* name = &entry;
    if (pages) {
      auto file = entry.find("file");  // end() for anything but an object
      if (file == entry.end() || !file->is_string() || file->get_ref<const std::string&>().empty()) continue;
      name = &*file;
    }
    if (name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

}  // namespace

Result<fs::path> resolve_templates_base() {
  std::vector<fs::path> candidates;
  if (auto resources = resources::resource_dir()) candidates.push_back(*resources / kTemplatesFolder);
  if (node::development_run()) {
    auto in = node::LocationInputs::from_process();
    if (in.dev_checkout) candidates.push_back(in.dev_checkout->parent_path() / "resources" / kTemplatesFolder);
    fs::path cwd = in.cwd.value_or(fs::path());
    candidates.push_back(cwd / "resources" / kTemplatesFolder);
    candidates.push_back((cwd.has_parent_path() ? cwd.parent_path() : fs::path(".")) / "resources" / kTemplatesFolder);
  }
  for (auto& candidate : candidates) {
    if (data::path_exists(candidate)) return std::move(candidate);
  }
  return fail(std::string(kNoTemplatesBase));
}

Result<fs::path> resolve_template_dir(const std::string& template_id) {
  if (template_id.empty() || template_id.find('/') != std::string::npos ||
      template_id.find('\\') != std::string::npos || template_id.find("..") != std::string::npos ||
      !paths::usable(template_id)) {
    return fail(std::string(kInvalidTemplateId));
  }
  auto base = resolve_templates_base();
  if (!base) return fail(std::move(base.error()));
  fs::path dir = *base / template_id;
  if (!is_folder(dir)) return fail("template '{}' not found", template_id);
  return dir;
}

Result<Json> get_website_template_manifest(const std::string& template_id) {
  auto dir = resolve_template_dir(template_id);
  if (!dir) return fail(std::move(dir.error()));
  return read_json_file(*dir / "manifest.json", "manifest");
}

Result<Json> list_website_templates() {
  auto base = resolve_templates_base();
  if (!base) return fail(std::move(base.error()));
  return read_json_file(*base / "TEMPLATES_MANIFEST.json", "TEMPLATES_MANIFEST.json");
}

Result<WebsiteBuildResult> website_build(const WebsiteBuildRequest& req) {
  auto dir = resolve_template_dir(req.template_id);
  if (!dir) return fail(std::move(dir.error()));
  auto manifest = read_json_file(*dir / "manifest.json", "manifest");
  if (!manifest) return fail(std::move(manifest.error()));
  const fs::path out(req.output_dir);
  if (!paths::usable(req.output_dir)) return fail("mkdir output: {}", paths::kHoldsNul);
  // Made part by part, every link on the way judged (files::open_folder).
  if (auto made = files::open_folder(req.output_dir, files::OnTheWay::Make, kSiteFolderMode); !made)
    return fail("mkdir output: {}", made.error());
  // Every file goes through this one descriptor of the output folder, which
  // another user may be able to write; its temporaries are recorded as a
  // save's, so that the next start removes what a killed build leaves.
  data::PendingSave pending(out);
  auto site = files::OutputFolder::open(out, &pending);
  if (!site) return fail("mkdir output: {}", site.error());
  // Each file is replaced whole, but a build cut short (a kill, a quit past
  // its bound) leaves some files new and some old: the next start says so.
  pending.say_if_cut_short(fmt::format(
      "[Website] The site build into {} was cut short when the program ended: some of its files are new and some "
      "old; build it again",
      utf8::utf8_lossy(out.native())));

  TokenMap tokens = req.tokens;
  if (!tokens.contains("YEAR")) tokens.emplace("YEAR", current_year());
  if (!tokens.contains("PHONE_DIGITS")) {
    if (auto phone = tokens.find("PHONE"); phone != tokens.end()) tokens.emplace("PHONE_DIGITS", phone_digits(phone->second));
  }

  WebsiteBuildResult result{req.output_dir, {}};
  auto write = [&](const std::string& name, std::string_view bytes) -> Status {
    if (auto st = site->write(name, bytes, kSiteFileMode); !st) return fail("write {}: {}", name, st.error());
    result.files_written.push_back(name);
    return {};
  };
  // One renderer serves every file: partials are read once.
  TemplateRenderer renderer(tokens, *dir);
  std::string source, rendered;
  for (const std::string& page : file_names(*manifest, "pages")) {
    if (!is_safe_relative(page)) return fail("write {}: invalid file name", page);
    auto read = read_template_file(*dir / page, source);
    if (read && !utf8::is_valid_utf8(source)) read = fail(std::string(data::kNotUtf8));
    if (!read) return fail("read {}: {}", page, read.error());
    renderer.render(source, rendered);
    if (auto st = write(page, rendered); !st) return fail(std::move(st.error()));
  }
  for (const std::string& asset : file_names(*manifest, "assets")) {
    if (!is_safe_relative(asset)) return fail("write {}: invalid file name", asset);
    if (!data::path_exists(*dir / asset)) continue;
    if (auto read = read_template_file(*dir / asset, source); !read) return fail("read {}: {}", asset, read.error());
    // Text is rendered; anything else (an image, a font) is copied as it is.
    const std::string* bytes = &source;
    if (utf8::is_valid_utf8(source)) {
      renderer.render(source, rendered);
      bytes = &rendered;
    }
    if (auto st = write(asset, *bytes); !st) return fail(std::move(st.error()));
  }
  // A favicon that cannot be copied fails nothing, and is never listed.
  if (data::path_exists(*dir / "favicon.ico") && read_template_file(*dir / "favicon.ico", source)) {
    (void)site->write("favicon.ico", source, kSiteFileMode);
  }
  if (data::path_exists(*dir / "booking-widget.js")) {
    if (auto read = read_template_file(*dir / "booking-widget.js", source); !read) {
      return fail("read booking-widget.js: {}", read.error());
    }
    if (auto st = write("booking-widget.js", source); !st) return fail(std::move(st.error()));
  }
  if (auto relay = tokens.find("RELAY_ENABLED"); relay != tokens.end() && relay->second == "1") {
    auto baked = bake_relay_api(out, *site, tokens, result.files_written);
    if (!baked) return fail(std::move(baked.error()));
  }
  return result;
}

}  // namespace korv::website
