#include "credentials/oauth_credential_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/utf8_text.hpp"
#include "core/files.hpp"
#include "core/process/process_id.hpp"
#include "core/store_door.hpp"
#include "credentials/config_lists.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "credentials/oauth_credential_chunks.hpp"
#include "core/unicode_space.hpp"
#include "platform/crypto.hpp"
#include "platform/secrets/secret_store.hpp"

namespace korv::credentials {

namespace {

constexpr std::string_view kTrackingList = "oauthProviders";

// OAUTH_CREDENTIAL_STATE: state key -> revision, for this run only.
std::mutex state_mutex;
std::map<std::string, std::string, std::less<>> revisions;

// OAUTH_API_KEY_CACHE: provider -> (key, expiry in ms since the epoch).
struct CachedKey {
  std::string key;
  std::uint64_t expiry_ms = 0;
};
std::mutex cache_mutex;
std::map<std::string, CachedKey, std::less<>> key_cache;
std::function<std::uint64_t()> cache_clock;  // guarded by cache_mutex

std::atomic<std::uint64_t> staged_file_counter{0};  // OAUTH_SECRET_FILE_COUNTER

std::uint64_t system_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t cache_now_locked() { return cache_clock ? cache_clock() : system_ms(); }

void drop_cached_key(std::string_view provider) {
  std::lock_guard lock(cache_mutex);
  if (auto it = key_cache.find(provider); it != key_cache.end()) key_cache.erase(it);
}

std::string connection_id(const std::string& state_key, const std::string& revision, const std::string& credentials) {
  auto team = customer_account_boundary::current_id();
  Json account = nullptr;
  auto parsed = Json::parse(credentials, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    if (auto it = parsed.find("accountId"); it != parsed.end() && it->is_string()) account = *it;
  }
  Json parts = Json::array({state_key, team ? *team : std::string(), revision, account});
  return crypto::sha256_hex(json::dump(parts));
}

// Caller holds state_mutex.
Result<OAuthSnapshot> snapshot_locked(std::string_view provider) {
  std::string credentials = read_credential_pieces(provider);
  std::string key = oauth_state_key(provider);
  auto it = revisions.find(key);
  if (it == revisions.end()) {
    auto revision = oauth_revision();
    if (!revision) return fail(revision.error());
    it = revisions.emplace(key, std::move(*revision)).first;
  }
  return OAuthSnapshot{credentials, connection_id(key, it->second, credentials)};
}

// Caller holds state_mutex.
Status save_unlocked(std::string_view provider, std::string_view text) {
  drop_cached_key(provider);
  if (text.empty()) {
    if (auto removed = delete_credential_pieces(provider); !removed) return removed;
    return update_config_list(kTrackingList, provider, ListChange::Remove);
  }
  if (auto written = write_credential_pieces(provider, text); !written) return written;
  return update_config_list(kTrackingList, provider, ListChange::Add);
}

Status set_new_revision_locked(std::string_view provider) {
  auto revision = oauth_revision();
  if (!revision) return fail(revision.error());
  revisions[oauth_state_key(provider)] = std::move(*revision);
  return {};
}

}  // namespace

std::string oauth_state_key(std::string_view provider) {
  return std::string(secrets::kService) + ":" + std::string(provider);
}

Result<std::string> oauth_revision() {
  auto revision = crypto::random_hex(32);
  if (!revision) return fail(std::string(kSecureVerificationUnavailable));
  return revision;
}

Status check_storable_credentials(std::string_view text) {
  if (split_credential_pieces(text, kCredentialPieceBytes).size() > kMaxCredentialPieces) {
    return fail("Account credentials are too large to store ({} bytes)", text.size());
  }
  return {};
}

Result<OAuthSnapshot> oauth_snapshot(std::string_view provider) {
  std::lock_guard lock(state_mutex);
  return snapshot_locked(provider);
}

Result<std::string> oauth_commit_if_current(std::string_view provider, const OAuthSnapshot& expected,
                                            std::string_view text, bool new_revision) {
  std::lock_guard lock(state_mutex);
  auto fresh = snapshot_locked(provider);
  if (!fresh) return fail(fresh.error());
  if (*fresh != expected) return fail(std::string(kConnectionChanged));
  if (text != expected.credentials || new_revision) {
    if (auto storable = check_storable_credentials(text); !storable) return fail(storable.error());
    if (new_revision) {
      if (auto set = set_new_revision_locked(provider); !set) return fail(set.error());
    }
    // The same revision renewed, committed only while nothing changed it:
    // what the entry's readers see stays the same (the provider is already
    // in config.json's list, which the save keeps).
    std::optional<store_door::Renewal> renewal;
    if (!new_revision) renewal.emplace(Store::Secrets | Store::Config);
    if (auto saved = save_unlocked(provider, text); !saved) return fail(saved.error());
  }
  auto after = snapshot_locked(provider);
  if (!after) return fail(after.error());
  return after->connection_id;
}

Status save_oauth_credentials_internal(std::string_view provider, std::string_view text) {
  std::lock_guard lock(state_mutex);
  if (auto storable = check_storable_credentials(text); !storable) return storable;
  if (auto set = set_new_revision_locked(provider); !set) return set;
  return save_unlocked(provider, text);
}

OAuthStagedCredentials::OAuthStagedCredentials(OAuthStagedCredentials&& other) noexcept
    : argument_(std::move(other.argument_)), path_(std::move(other.path_)) {
  other.path_.clear();
}

OAuthStagedCredentials::~OAuthStagedCredentials() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

Result<OAuthStagedCredentials> stage_oauth_credentials(std::string_view text) {
  static constexpr std::string_view kFailed = "Failed to stage account credentials";
  std::uint64_t n = staged_file_counter.fetch_add(1);
  auto path = files::temp_dir() / fmt::format("korv-oauth-{}-{}-{}.json", ::getpid(), system_ms(), n);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::string(kFailed));
  OAuthStagedCredentials staged("@kvmsg:" + utf8::utf8_lossy(path.string()), path);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ::close(fd);
      return fail(std::string(kFailed));  // `staged` deletes the file
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0) return fail(std::string(kFailed));
  return staged;
}

std::optional<pid_t> staged_credentials_owner(std::string_view name) {
  constexpr std::string_view kPrefix = "korv-oauth-", kSuffix = ".json";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  name = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  auto first = name.find('-');
  auto second = first == std::string_view::npos ? first : name.find('-', first + 1);
  if (second == std::string_view::npos || !process::is_decimal(name.substr(first + 1, second - first - 1)) ||
      !process::is_decimal(name.substr(second + 1))) {
    return std::nullopt;
  }
  return process::parse_process_id(name.substr(0, first));
}

bool chatgpt_credentials_valid(const Json& value) {
  if (!value.is_object()) return false;
  for (const char* name : {"access", "refresh", "accountId"}) {
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return false;
    if (unicode::trim_unicode_space(it->get_ref<const std::string&>()).empty()) return false;
  }
  auto expires = value.find("expires");
  return expires != value.end() && expires->is_number() && expires->get<double>() > 0;
}

void cache_oauth_api_key_result(std::string_view provider, std::string key, std::uint64_t ttl_ms) {
  std::lock_guard lock(cache_mutex);
  key_cache[std::string(provider)] = CachedKey{std::move(key), cache_now_locked() + ttl_ms};
}

std::optional<std::string> cached_oauth_api_key(std::string_view provider) {
  std::lock_guard lock(cache_mutex);
  auto it = key_cache.find(provider);
  if (it == key_cache.end() || it->second.expiry_ms <= cache_now_locked()) return std::nullopt;
  return it->second.key;
}

namespace oauth_testing {

void set_cache_clock(std::function<std::uint64_t()> now_ms) {
  std::lock_guard lock(cache_mutex);
  cache_clock = std::move(now_ms);
}

void reset() {
  {
    std::lock_guard lock(state_mutex);
    revisions.clear();
  }
  std::lock_guard lock(cache_mutex);
  key_cache.clear();
}

}  // namespace oauth_testing

}  // namespace korv::credentials
