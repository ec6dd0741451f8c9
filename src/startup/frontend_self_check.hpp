#pragma once
// "--verify-frontend-assets": checks the frontend packed into the program,
// group by group, and stops at the first missing or damaged asset. Writes
// nothing to disk.
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/embedded_assets.hpp"

namespace korv::startup {

inline constexpr std::string_view VERIFY_FRONTEND_ASSETS = "--verify-frontend-assets";

// Runs the three groups; each passed group writes its line to `out`. The
// error is the first failure's message.
Status verify_frontend_assets(std::span<const assets::EmbeddedAsset> table, bool frontend_is_folder,
                              std::FILE* out);

}  // namespace korv::startup

namespace korv::startup {

// The whole self-check mode: the context (which holds the asset table) is
// made on the context thread, then checked; a failure is reported the default
// way, on standard error. Returns the exit status, 0 or 101.
int run_frontend_self_check(const std::function<std::span<const assets::EmbeddedAsset>()>& make_context);

}  // namespace korv::startup
