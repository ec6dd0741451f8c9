#pragma once
// Small cryptographic helpers over OpenSSL. Byte strings travel as
// std::string (raw bytes, not text).
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace korv::crypto {

// Bytes from the operating system's secure random source.
Result<std::string> random_bytes(std::size_t count);
// `count` random bytes as lower-case hex (2 * count characters).
Result<std::string> random_hex(std::size_t count);

std::string hex_encode(std::string_view bytes);  // lower case
Result<std::string> hex_decode(std::string_view text);  // either case

enum class Padding {
  Required,   // "=" up to a multiple of four characters
  Forbidden,  // no "=" at all
  Optional,   // either form, but padding when present must be complete
};
// RFC 4648 section 4 (standard) and section 5 (URL-safe) alphabets. Decoding
// is strict: characters outside the alphabet (white space included) and
// non-zero bits after the last full byte are errors.
std::string base64_encode(std::string_view bytes, Padding padding = Padding::Required);
Result<std::string> base64_decode(std::string_view text, Padding padding = Padding::Required);
std::string base64url_encode(std::string_view bytes, Padding padding = Padding::Forbidden);
Result<std::string> base64url_decode(std::string_view text, Padding padding = Padding::Forbidden);

// Digests as raw bytes.
std::string sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
// SHA-256 over bytes that arrive in pieces (a download being written).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest of everything so far as lower-case hex; ends the hashing.
  std::string finish_hex();

 private:
  void* context_;  // EVP_MD_CTX*
};
std::string hmac_sha1(std::string_view key, std::string_view message);
std::string hmac_sha256(std::string_view key, std::string_view message);

// Compares without leaking where the texts differ (lengths are not secret).
bool constant_time_equal(std::string_view a, std::string_view b);

// Whether `signature` (64 bytes) is a valid Ed25519 signature of `message`
// by `public_key` (32 raw bytes). Malformed keys or signatures are errors;
// a well-formed signature that does not match is false.
Result<bool> ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace korv::crypto
