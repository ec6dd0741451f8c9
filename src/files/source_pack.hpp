#pragma once
// The editable Source Pack: a ZIP archive on the vendor's release storage,
// saved to a file the owner picks. Only https URLs on a host below the
// release storage's domain, under "/source-pack/", are fetched, and every
// redirect hop is held to the same rule; the archive is written beside the
// destination first and put in its place only once it starts like a ZIP.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/url/url.hpp"

namespace korv::file_browser {

// A dot and the release storage's domain: any name below the domain matches,
// the bare domain does not.
inline constexpr std::string_view kSourcePackHostSuffix = ".releases.korvane.dev";

// https, a host ending in kSourcePackHostSuffix, a path under "/source-pack/".
bool source_pack_url_allowed(const url::Url& u);

// The save dialog: the chosen path, or null (cancelled, or no dialog shown).
std::optional<std::string> pick_source_pack_save_path(const std::string& default_filename);
// {"bytes": written, "path": destination as given}, or the step's error text.
Result<Json> download_source_pack_file(const std::string& url, const std::string& destination);

}  // namespace korv::file_browser
