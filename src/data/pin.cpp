/*
 * Hashes a PIN with bcrypt, keeps the hash in the config under "pinHash", and checks an entered
 * PIN against it. Setting a PIN hashes it first and stores it only if that succeeded; checking
 * reads the config and recomputes the hash from the stored one. A hash must pass the same form
 * check before it is stored and before it is compared. A missing, non-string or empty "pinHash"
 * means that no PIN is set.
 */
#include "data/pin.hpp"

#include <crypt.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>

#include <openssl/crypto.h>

#include "core/json.hpp"
#include "core/sys_error.hpp"
#include "data/config_store.hpp"

namespace korv::data {
namespace {

// A base-2 logarithm: 12 means 4096 rounds, and 13 would double the work. Each hash carries its
// own cost, so a change here leaves stored hashes verifiable.
constexpr unsigned long kCost = 12;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashLength = 60;
// bcrypt reads at most this many bytes of the password.
constexpr std::size_t kMaxPinBytes = 72;

// getrandom may return fewer bytes than asked or be interrupted by a signal, so it is called until
// all n are filled.
Status random_bytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

// crypt_r reads a C string: a PIN holding a NUL would be hashed as the text
// before it, so "12" would open a lock set as "12", a NUL and "3". Such a PIN is
// refused where it is set and never matches. Bytes past the first 72 never
// matter to bcrypt.
constexpr std::string_view kPinNul = "the PIN holds a NUL character";

// The copy also supplies the terminating NUL that crypt_r needs and a string_view does not
// promise.
std::string pin_text(std::string_view pin) { return std::string(pin.substr(0, kMaxPinBytes)); }

bool is_bcrypt_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
}

// "$2x$NN$" + 53 characters of bcrypt's base-64 alphabet.
bool is_bcrypt_hash(std::string_view h) {
  // The length is tested first, which keeps the fixed indexes below in range.
  if (h.size() != kHashLength || !h.starts_with("$2") || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
  for (char c : h.substr(7))
    if (!is_bcrypt_alphabet(c)) return false;
  return true;
}

}  // namespace

Result<std::string> hash_pin(std::string_view pin) {
  if (pin.find('\0') != std::string_view::npos) return fail("Hash error: {}", kPinNul);
  unsigned char salt[kSaltBytes];
  if (auto drawn = random_bytes(salt, sizeof salt); !drawn) return fail("Hash error: {}", drawn.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!::crypt_gensalt_rn("$2b$", kCost, reinterpret_cast<const char*>(salt), sizeof salt, setting, sizeof setting)) {
    return fail("Hash error: {}", errno_text(errno));
  }
  // Zeroed by make_unique, as crypt_r needs before its first use. The result points into this
  // object, so it is copied out before returning.
  auto data = std::make_unique<crypt_data>();
  errno = 0;
  const char* hashed = ::crypt_r(pin_text(pin).c_str(), setting, data.get());
  // crypt_r may report failure as null or as a string starting with '*'.
  if (!hashed || hashed[0] == '*') return fail("Hash error: {}", errno_text(errno ? errno : EINVAL));
  std::string out(hashed);
  if (!is_bcrypt_hash(out)) return fail("Hash error: unexpected hash form");
  return out;
}

Result<bool> check_pin_hash(std::string_view pin, std::string_view hash) {
  if (!is_bcrypt_hash(hash)) return fail("Verify error: not a bcrypt hash");
  if (pin.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::string stored(hash);
  errno = 0;
  // The stored hash serves as the setting: its prefix, cost and salt are reused, so the same PIN
  // yields the same 60 characters.
  const char* computed = ::crypt_r(pin_text(pin).c_str(), stored.c_str(), data.get());
  if (!computed || computed[0] == '*') return fail("Verify error: {}", errno_text(errno ? errno : EINVAL));
  std::string_view result(computed);
  // Equal sizes keep the comparison in bounds, and its time does not depend on where the bytes
  // differ.
  return result.size() == stored.size() && CRYPTO_memcmp(result.data(), stored.data(), stored.size()) == 0;
}

// A config that cannot be read counts as no PIN here, while verify_pin returns the error.
bool has_pin() {
  auto config = read_raw_config();
  if (!config || !config->is_object()) return false;
  auto it = config->find("pinHash");
  return it != config->end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

Status store_pin_hash(std::string value) {
  // Empty is let through because clear_pin stores it to remove the PIN.
  if (!value.empty() && !is_bcrypt_hash(value)) return fail("Hash error: unexpected hash form");
  return update_config([&](Json& config) -> Status {
    if (config.is_null()) config = Json::object();
    if (!config.is_object()) return fail(std::string(kConfigNotObject));
    config["pinHash"] = value;
    return {};
  });
}

Status set_pin(const std::string& pin) {
  auto hashed = hash_pin(pin);
  if (!hashed) return fail(std::move(hashed.error()));
  return store_pin_hash(std::move(*hashed));
}

Result<bool> verify_pin(const std::string& pin) {
  auto config = read_raw_config();
  if (!config) return fail(std::move(config.error()));
  if (config->is_object()) {
    auto it = config->find("pinHash");
    if (it != config->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return check_pin_hash(pin, it->get_ref<const std::string&>());
    }
  }
  return true;
}

Status clear_pin() { return store_pin_hash(""); }

}  // namespace korv::data
