#include "bridge/mobile_update.hpp"

#include <filesystem>

#include "core/process.hpp"
#include "core/unicode_space.hpp"
#include "core/utf8_text.hpp"

namespace korv::bridge {

Result<Json> publish_mobile_update(const std::string& message) {
  std::error_code ec;
  if (!std::filesystem::exists(kMobileProjectFolder, ec))
    return fail("KorvMobile directory not found at {}", kMobileProjectFolder);
  std::string text(unicode::trim_unicode_space(message));
  if (text.empty()) text = "Update";

  // No command interpreter between us and the tool: the message is one
  // argument exactly as typed, and nothing in it can start another command.
  process::SpawnOptions options{
      .program = "npx",
      .args = {"eas-cli", "update", "--branch", "preview", "--message", std::move(text), "--non-interactive"},
      .cwd = std::filesystem::path(kMobileProjectFolder)};
  auto ran = process::run(options);
  if (!ran) return fail("Failed to run eas update: {}", ran.error());
  const std::string output = utf8::utf8_lossy(ran->out + ran->err);
  return Json{{"ok", ran->status.success()}, {"output", std::string(unicode::trim_unicode_space(output))}};
}

}  // namespace korv::bridge
