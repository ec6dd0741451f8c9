#pragma once
// The website builder: templates from the resource folder's
// "website-templates", rendered page by page into an output folder.
//
// Templates base layout:
//   TEMPLATES_MANIFEST.json   the template list, returned whole
//   _api/                     the relay's PHP sources (relay_bake.hpp)
//   <template id>/            manifest.json, _partials/, favicon.ico,
//                             booking-widget.js, the pages and assets
//
// A build renders the manifest's `pages` and `assets` (in that order), copies
// favicon.ico (never listed) and booking-widget.js (unrendered), and bakes the
// relay when RELAY_ENABLED is exactly "1". `files_written` lists every name
// in the order written. Page and asset names are relative: an absolute name,
// or one with a ".." component, is refused before anything is read or
// written for it, so nothing lands outside the output folder; every file is
// written through one descriptor of that folder (core/output_folder.hpp), so
// neither does a folder on the way that another user swaps for a link. An
// asset that is not UTF-8 text is copied byte for byte instead of being
// rendered. Template files are read as kMaxTemplateFileBytes says.
//
// A site is published by a web server that may run as another user, so the
// build's folders and files get ordinary modes (kSiteFolderMode and
// kSiteFileMode less the umask); only the relay's secrets are private.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "website/template_engine.hpp"

namespace korv::website {

struct WebsiteBuildRequest {
  std::string template_id;
  std::string output_dir;
  TokenMap tokens;
};

struct WebsiteBuildResult {
  std::string output_dir;
  std::vector<std::string> files_written;
};

inline constexpr mode_t kSiteFolderMode = 0777;
inline constexpr mode_t kSiteFileMode = 0666;

inline constexpr std::string_view kNoTemplatesBase =
    "website-templates folder not found (searched resource dir and dev paths)";
inline constexpr std::string_view kInvalidTemplateId = "invalid template id";

// "website-templates" in the resource folder; in a development run also below
// the source checkout, the working folder and its parent.
Result<std::filesystem::path> resolve_templates_base();
Result<std::filesystem::path> resolve_template_dir(const std::string& template_id);

// IPC command bodies.
Result<WebsiteBuildResult> website_build(const WebsiteBuildRequest& req);
Result<Json> get_website_template_manifest(const std::string& template_id);
Result<Json> list_website_templates();

}  // namespace korv::website

template <>
struct korv::json::Record<korv::website::WebsiteBuildRequest> {
  using T = korv::website::WebsiteBuildRequest;
  static constexpr std::string_view name = "WebsiteBuildRequest";
  static constexpr auto fields =
      std::make_tuple(field("template_id", &T::template_id), field("output_dir", &T::output_dir),
                      field("tokens", &T::tokens));
};

template <>
struct korv::json::Record<korv::website::WebsiteBuildResult> {
  using T = korv::website::WebsiteBuildResult;
  static constexpr std::string_view name = "WebsiteBuildResult";
  static constexpr auto fields =
      std::make_tuple(field("output_dir", &T::output_dir), field("files_written", &T::files_written));
};
