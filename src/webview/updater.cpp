#include "webview/updater.hpp"

#include "platform/crypto.hpp"

namespace korv::webview::updater {

Status verify_update(const UpdaterSettings& settings, std::string_view package, std::string_view signature_base64) {
  if (settings.public_key.empty()) return fail("update refused: no public key is configured");
  auto key = crypto::base64_decode(settings.public_key);
  if (!key || key->size() != 32) return fail("update refused: the configured public key is not a base64 Ed25519 key");
  auto signature = crypto::base64_decode(signature_base64);
  if (!signature || signature->size() != 64) return fail("update refused: the signature is not a base64 Ed25519 signature");
  auto valid = crypto::ed25519_verify(*key, package, *signature);
  if (!valid) return fail("update refused: {}", valid.error());
  if (!*valid) return fail("update refused: the signature does not match the public key");
  return {};
}

}  // namespace korv::webview::updater
