#pragma once
// "--verify-frontend-assets": checks the frontend packed into the program,
// group by group, and stops at the first missing or damaged asset. Writes
// nothing to disk.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "webview/embedded_assets.hpp"

namespace korv::app {

inline constexpr std::string_view VERIFY_FRONTEND_ASSETS = "--verify-frontend-assets";

// Runs the three groups; each passed group writes its line to `out`. The
// error is the first failure's message.
Status verify_frontend_assets(std::span<const assets::EmbeddedAsset> table, bool frontend_is_folder,
                              std::FILE* out);

// The original bytes of a packed asset; fails when the stream is damaged or
// does not match its recorded size and checksum.
Result<std::string> unpack_asset(const assets::EmbeddedAsset& asset);

}  // namespace korv::app
