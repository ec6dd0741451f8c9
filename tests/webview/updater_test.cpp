// An update is accepted only with a signature that verifies against the
// configured public key.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "platform/crypto.hpp"
#include "webview/updater.hpp"

namespace korv::webview::updater {
namespace {

struct KeyPair {
  std::string public_key;  // raw 32 bytes
  EVP_PKEY* key = nullptr;
  KeyPair() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    std::size_t n = 32;
    public_key.resize(n);
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(public_key.data()), &n);
  }
  ~KeyPair() { EVP_PKEY_free(key); }
  std::string sign(const std::string& message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    std::string sig(64, '\0');
    std::size_t n = sig.size();
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(md);
    return sig;
  }
};

TEST(Updater, RefusesEveryUpdateWhoseSignatureDoesNotVerify) {
  const KeyPair signer, stranger;
  const std::string package = "the update package bytes \x01\x02";
  const auto good = crypto::base64_encode(signer.sign(package));
  UpdaterSettings settings{"https://127.0.0.1/manifest.json", crypto::base64_encode(signer.public_key)};
  auto bad_sig = signer.sign(package);
  bad_sig[10] ^= 1;

  struct Case {
    std::string name;
    UpdaterSettings settings;
    std::string package, signature;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"signed by the key", settings, package, good, ""},
      {"another package", settings, package + "!", good, "update refused: the signature does not match the public key"},
      {"a changed signature", settings, package, crypto::base64_encode(bad_sig),
       "update refused: the signature does not match the public key"},
      {"signed by another key", settings, package, crypto::base64_encode(stranger.sign(package)),
       "update refused: the signature does not match the public key"},
      {"no key configured", {settings.endpoint, ""}, package, good, "update refused: no public key is configured"},
      {"a key that is not base64", {settings.endpoint, "not base64!"}, package, good,
       "update refused: the configured public key is not a base64 Ed25519 key"},
      {"a key of the wrong size", {settings.endpoint, crypto::base64_encode(std::string(31, 'k'))}, package, good,
       "update refused: the configured public key is not a base64 Ed25519 key"},
      {"no signature", settings, package, "", "update refused: the signature is not a base64 Ed25519 signature"},
      {"a signature of the wrong size", settings, package, crypto::base64_encode(std::string(63, 's')),
       "update refused: the signature is not a base64 Ed25519 signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_update(c.settings, c.package, c.signature);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace korv::webview::updater
