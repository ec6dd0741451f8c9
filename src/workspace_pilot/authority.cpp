#include "workspace_pilot/authority.hpp"

#include <cstdlib>

#include "core/files.hpp"
#include "core/resource_dir.hpp"
#include "core/utf8_text.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "platform/crypto.hpp"
#include "workspace_pilot/connections.hpp"
#include "workspace_pilot/customer.hpp"
#include "workspace_pilot/host_http.hpp"

namespace korv::workspace_pilot {

namespace boundary = credentials::customer_account_boundary;

namespace {

constexpr std::string_view kVerificationFailed =
    "Customer authority identity verification failed; retry after checking your sign-in";

// The vendor's own authority, for an installation that names none.
constexpr std::string_view kDefaultAuthorityOrigin = "https://authority.korvane.app";

// The installation's authority: nothing when it has no setting, an empty
// text (refused as an invalid address) when the setting cannot be read.
std::optional<std::string> installed_origin() {
  auto dir = resources::resource_dir();
  if (!dir) return std::nullopt;
  auto text = files::read_file_if_exists(*dir / "customer-authority.json");
  if (text && !*text) return std::nullopt;
  if (!text) return std::string();
  auto doc = json::parse(**text);
  if (!doc) return std::string();
  const Json& origin = member(*doc, "origin");
  return origin.is_string() ? origin.get<std::string>() : std::string();
}

bool starts_with_https(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (text.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

bool valid_token(std::string_view token) {
  if (token.empty() || token.size() > 8192 || !utf8::is_valid_utf8(token)) return false;
  for (std::size_t i = 0; i < token.size();)
    if (utf8::is_unicode_space(utf8::next_code_point(token, i))) return false;
  return true;
}

bool non_negative_integer(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<long long>() >= 0); }
std::uint64_t as_seconds(const Json& v) { return v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<long long>()); }

std::string entry_of(const std::string& prefix) { return prefix + "-customer-identity"; }

Status save_attempt(const std::string& prefix, const Json& attempt) { return save_secret(entry_of(prefix), json::dump(attempt)); }

Status new_attempt_id(Json& attempt) {
  auto id = random();
  if (!id) return fail(std::move(id.error()));
  attempt["attemptId"] = *id;
  return {};
}

}  // namespace

Result<std::string> customer_authority_origin() {
  constexpr std::string_view kNeedsHttps = "Customer authority must use a configured HTTPS origin";
  std::string text;
  const char* set = std::getenv("KORV_CUSTOMER_AUTHORITY_ORIGIN");
  if (set && utf8::is_valid_utf8(set)) text = set;
  else text = installed_origin().value_or(std::string(kDefaultAuthorityOrigin));
  auto origin = customer_endpoint(text);
  // An address of another scheme (http beyond loopback) is told as what the
  // authority needs; an https address with a path keeps the address rule's text.
  if (!origin && origin.error() == kUseHttps && !starts_with_https(text)) return fail(std::string(kNeedsHttps));
  if (!origin) return fail(std::move(origin.error()));
  if (!origin->starts_with("https://")) return fail(std::string(kNeedsHttps));
  return origin;
}

Result<OrderedJson> validate_customer_identity(const Json& expected, const std::string& nonce, const Json& reply) {
  const Json& result = member(reply, "result");
  const Json& binding = member(result, "binding");
  if (member(reply, "ok") != true || !binding.is_object() || !customer_binding_matches(binding, expected) ||
      member(binding, "revoked") != false)
    return fail("Authority returned a different or unavailable customer binding");
  const Json& proof = member(result, "identity");
  if (!proof.is_string() || proof.get_ref<const std::string&>().size() > 16384) return fail("Authority identity proof missing");
  const std::string& text = proof.get_ref<const std::string&>();
  std::size_t first = text.find('.');
  std::size_t second = first == std::string::npos ? first : text.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos || text.find('.', second + 1) != std::string::npos)
    return fail("Invalid authority identity proof");
  auto decoded = crypto::base64url_decode(std::string_view(text).substr(first + 1, second - first - 1));
  if (!decoded) return fail("Invalid authority identity proof");
  auto claims = json::parse(*decoded);
  if (!claims) return fail("Invalid authority identity proof");
  const Json& sub = member(*claims, "sub");
  if (!is_integer(member(*claims, "version"), 1) || member(*claims, "purpose") != "identity" ||
      !customer_binding_matches(*claims, expected) || member(*claims, "nonce") != Json(nonce) ||
      member(*claims, "invitationId") != member(expected, "invitationId") || !sub.is_string() ||
      sub.get_ref<const std::string&>().empty() || sub.get_ref<const std::string&>().size() > 256)
    return fail("Authority identity belongs to another invitation or device");
  OrderedJson out = OrderedJson::object();
  out["accountId"] = sub;
  out["expiresAt"] = OrderedJson(member(*claims, "exp"));
  out["identityProof"] = text;
  return out;
}

Result<OrderedJson> customer_identity_for_challenge(const Json& invitation, const std::string& device_id,
                                                    const std::string& entry_prefix, const std::string& access_token,
                                                    const std::optional<std::string>& invitation_id_override) {
  if (auto valid = customer_invitation(invitation); !valid) return fail(std::move(valid.error()));
  auto origin = customer_authority_origin();
  if (!origin) return fail(std::move(origin.error()));
  Json expected = invitation;
  if (invitation_id_override) expected["invitationId"] = *invitation_id_override;
  if (!valid_token(access_token)) return fail("Sign in to verify your Team account");

  // Only a missing entry starts afresh; an attempt that cannot be read now
  // is not replaced (it names the attempt the authority knows).
  auto saved = secret_if_present(entry_of(entry_prefix));
  if (!saved) return fail(std::move(saved.error()));
  Json attempt;
  if (*saved) {
    auto parsed = json::parse(**saved);
    if (parsed && parsed->is_object()) attempt = std::move(*parsed);
  }
  if (attempt.is_null()) {
    auto id = random();
    if (!id) return fail(std::move(id.error()));
    attempt = Json{{"attemptId", *id}, {"deviceId", device_id}};
  }
  if (member(attempt, "deviceId") != Json(device_id)) return fail("A different customer device join is pending");
  if (member(attempt, "invitationId") != member(expected, "invitationId")) {
    if (auto made = new_attempt_id(attempt); !made) return fail(std::move(made.error()));
    attempt["invitationId"] = member(expected, "invitationId");
  }
  auto now = boundary::now();
  if (!now) return fail("System clock is invalid");
  const Json& recorded = member(attempt, "expiresAt");
  if (non_negative_integer(recorded) && as_seconds(recorded) <= *now)
    if (auto made = new_attempt_id(attempt); !made) return fail(std::move(made.error()));
  if (auto stored = save_attempt(entry_prefix, attempt); !stored) return fail(std::move(stored.error()));

  for (int request = 1;; ++request) {
    Json body = {{"attemptId", member(attempt, "attemptId")},
                 {"deviceId", device_id},
                 {"invitationId", member(expected, "invitationId")},
                 {"workspaceId", member(expected, "workspaceId")}};
    auto reply = http(*origin, "/v1/customer-authority/identity", "POST", access_token, body);
    if (!reply) {
      if (request == 1 && reply.error().starts_with("403:")) {
        if (auto made = new_attempt_id(attempt); !made) return fail(std::move(made.error()));
        if (auto stored = save_attempt(entry_prefix, attempt); !stored) return fail(std::move(stored.error()));
        continue;
      }
      return fail(std::string(kVerificationFailed));
    }
    auto identity = validate_customer_identity(expected, device_id, *reply);
    if (!identity) return fail(std::move(identity.error()));
    const auto& account = (*identity)["accountId"];
    if (!account.is_string()) return fail("Authority account identity missing");
    if (auto mine = boundary::assert_account(account.get<std::string>()); !mine) return fail(std::move(mine.error()));
    Json expires = Json((*identity)["expiresAt"]);
    if (!non_negative_integer(expires)) return fail("Invalid authority identity expiry");
    if (as_seconds(expires) <= *now) {
      if (request == 1) {
        if (auto made = new_attempt_id(attempt); !made) return fail(std::move(made.error()));
        if (auto stored = save_attempt(entry_prefix, attempt); !stored) return fail(std::move(stored.error()));
        continue;
      }
      return fail("Authority identity expired; retry joining");
    }
    const Json& held = member(attempt, "accountId");
    if (held.is_string() && held != Json(account)) return fail("Sign in with the same account used for this pending customer join");
    attempt["accountId"] = Json(account);
    attempt["expiresAt"] = expires;
    if (auto stored = save_attempt(entry_prefix, attempt); !stored) return fail(std::move(stored.error()));
    return identity;
  }
}

}  // namespace korv::workspace_pilot
