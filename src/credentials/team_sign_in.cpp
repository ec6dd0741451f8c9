#include "credentials/team_sign_in.hpp"

#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/resource_dir.hpp"
#include "platform/http/http_client.hpp"

namespace korv::credentials {

namespace boundary = customer_account_boundary;

namespace {

constexpr std::string_view kUnavailable = "Team sign-in verification is unavailable";
constexpr std::size_t kMaxUserRecordBytes = 32768;

std::mutex service_mutex;
std::optional<SignInService> service_override;

bool usable(const SignInService& s) {
  if (!s.origin.starts_with("https://") || s.origin.size() <= 8) return false;
  for (char c : s.origin) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  if (s.publishable_key.size() != 46) return false;
  for (char c : s.publishable_key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<SignInService> read_installation_file() {
  auto dir = resources::resource_dir();
  if (!dir) return std::nullopt;
  auto text = files::read_file(*dir / "team-sign-in.json");
  if (!text) return std::nullopt;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto origin = doc.find("origin");
  auto key = doc.find("publishableKey");
  if (origin == doc.end() || !origin->is_string() || key == doc.end() || !key->is_string()) return std::nullopt;
  return SignInService{origin->get<std::string>(), key->get<std::string>()};
}

}  // namespace

std::optional<SignInService> sign_in_service() {
  std::optional<SignInService> s;
  {
    std::lock_guard lock(service_mutex);
    s = service_override;
  }
  if (!s) s = read_installation_file();
  if (!s || !usable(*s)) return std::nullopt;
  while (s->origin.ends_with('/')) s->origin.pop_back();
  return s;
}

void set_sign_in_service(std::optional<SignInService> service) {
  std::lock_guard lock(service_mutex);
  service_override = std::move(service);
}

Result<boundary::SyncAnswer> synchronize(const boundary::PendingVerification& pending, std::string_view token) {
  auto service = sign_in_service();
  if (!service) return fail(std::string(kUnavailable));

  http::Request request;
  request.method = "GET";
  request.url = service->origin + "/auth/v1/user";
  request.headers = {{"Authorization", "Bearer " + std::string(token)}, {"apikey", service->publishable_key}};
  request.timeout = std::chrono::seconds(12);
  request.connect_timeout = std::chrono::seconds(12);
  request.follow_redirects = false;
  request.max_response_bytes = kMaxUserRecordBytes;

  auto response = http::perform(request);
  if (!response) {
    // No answer at all is "unavailable"; an answer whose body cannot be read
    // (too large, cut off, timed out while reading) is a refusal.
    const auto& e = response.error();
    if (e.response_started || e.kind == http::ErrorKind::TooLarge) return boundary::denied();
    return fail(std::string(kUnavailable));
  }
  if (response->status < 200 || response->status > 299) return boundary::denied();
  if (response->body.size() > kMaxUserRecordBytes) return boundary::denied();
  auto user = nlohmann::json::parse(response->body, nullptr, false);
  if (user.is_discarded()) return boundary::denied();
  if (!user.is_object()) return boundary::denied();
  auto id = user.find("id");
  if (id == user.end() || !id->is_string() || id->get_ref<const std::string&>() != pending.account_id) {
    return boundary::denied();
  }
  return boundary::commit_verified(pending);
}

Result<boundary::SyncAnswer> workspace_customer_account_sync(std::optional<std::string> access_token) {
  if (!access_token) {
    auto epoch = boundary::lock();
    if (!epoch) return fail(epoch.error());
    return boundary::SyncAnswer{std::nullopt, *epoch};
  }
  auto pending = boundary::begin_verification(*access_token);
  if (!pending) return fail(pending.error());
  try {
    return synchronize(*pending, *access_token);
  } catch (const std::exception&) {
    return fail("Team account verification failed");
  }
}

}  // namespace korv::credentials
