#pragma once
// The updater's settings and its one safety rule: an update is accepted only
// when its Ed25519 signature verifies against the configured public key.
// Nothing here downloads or installs anything.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace korv::webview::updater {

struct UpdaterSettings {
  // The JSON release manifest.
  std::string endpoint;
  // Base64 of the 32-byte Ed25519 public key; empty refuses every update.
  std::string public_key;
};

// Succeeds only when `signature_base64` (base64 of 64 bytes) is a valid
// signature of `package` under the configured key; every other case is an
// error that says why the update is refused.
Status verify_update(const UpdaterSettings& settings, std::string_view package, std::string_view signature_base64);

}  // namespace korv::webview::updater
