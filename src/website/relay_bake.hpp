#pragma once
// The relay bake: a site built with RELAY_ENABLED "1" gets the templates
// base's "_api" PHP sources in "api/", a generated "api/config.php" holding
// the RELAY_* tokens, and a rewrite block in ".htaccess" that sends "t/<slug>"
// to "api/t.php?s=<slug>". An output folder named "deploy" also gets
// "/deploy/api/config.php" listed in the ".gitignore" beside it.
//
// Appending to ".htaccess" and ".gitignore" is idempotent (a marker line, a
// listed line), and both are extended byte for byte, so a file that is not
// UTF-8 text never loses what it held. "api/config.php" is created with mode
// 0600: it holds the relay's database password and secret.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/output_folder.hpp"
#include "core/result.hpp"
#include "website/template_engine.hpp"

namespace korv::website {

// Appends the names written ("api/...", "api/config.php", ".htaccess") to
// the build's list, ".htaccess" only when the list does not hold it yet (a
// template may ship its own, which the bake extends). False when the
// templates base has no "_api" folder: then nothing is written. Every file
// of the site goes through `site`, the build's descriptor of `output_dir`.
Result<bool> bake_relay_api(const std::filesystem::path& output_dir, files::OutputFolder& site, const TokenMap& tokens,
                            std::vector<std::string>& written);

// Adds the tracking block to ".htaccess" unless its marker is there, and lists
// ".htaccess" once.
Status write_tracking_rewrite(files::OutputFolder& site, std::vector<std::string>& written);

// Ready to stand between single quotes of a PHP literal.
std::string php_escape(std::string_view value);

// The whole "api/config.php" for these tokens.
std::string relay_config_php(const TokenMap& tokens);

}  // namespace korv::website
