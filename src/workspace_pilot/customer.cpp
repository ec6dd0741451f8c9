#include "workspace_pilot/customer.hpp"

#include <array>

#include "core/utf8_text.hpp"
#include "platform/crypto.hpp"
#include "workspace_pilot/connections.hpp"
#include "workspace_pilot/host_http.hpp"

namespace korv::workspace_pilot {

namespace {

constexpr std::string_view kUnsupported = "Unsupported customer invitation or authority";
constexpr std::string_view kInvalidKey = "Invalid host public key";
constexpr std::string_view kProofMismatch = "Host proof has a different customer, address or challenge";
constexpr std::string_view kCapabilitiesMismatch = "Host capabilities do not match the verified customer account and server";
constexpr std::string_view kPemBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kPemEnd = "-----END PUBLIC KEY-----";
constexpr std::array<unsigned char, 12> kEd25519Header = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                          0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::array<std::string_view, 11> kInvitationMembers = {
    "version",           "kind",        "authorityId", "endpoint", "workspaceId", "activationId",
    "serverFingerprint", "serverEpoch", "testMode",    "code",     "invitationId"};
constexpr std::array<std::string_view, 5> kBindingMembers = {"workspaceId", "activationId", "serverFingerprint",
                                                             "serverEpoch", "testMode"};
constexpr unsigned long long kMaxEpoch = 9007199254740991ULL;

const Json kNull = nullptr;

bool is_text(const Json& v, std::string_view s) { return v.is_string() && v.get_ref<const std::string&>() == s; }

bool base64url_text(const Json& v, std::size_t length) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != length) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool valid_epoch(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<unsigned long long>();
    return n >= 1 && n <= kMaxEpoch;
  }
  if (v.is_number_integer()) {
    auto n = v.get<long long>();
    return n >= 1 && static_cast<unsigned long long>(n) <= kMaxEpoch;
  }
  return false;  // floating-point numbers and other types
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t i = start;
    if (!utf8::is_unicode_space(utf8::next_code_point(text, i))) break;
    start = i;
  }
  text.remove_prefix(start);
  // Walk forward to find where the trailing white space begins.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = utf8::next_code_point(text, i);
    if (!utf8::is_unicode_space(c)) keep = i;
  }
  return text.substr(0, keep);
}

namespace {

std::string without_spaces(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = utf8::next_code_point(text, i);
    if (!utf8::is_unicode_space(c)) out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

const Json& member(const Json& value, std::string_view key) {
  if (!value.is_object()) return kNull;
  auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

bool lower_hex64(const Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_integer(const Json& value, long long n) {
  if (value.is_number_unsigned()) return n >= 0 && value.get<unsigned long long>() == static_cast<unsigned long long>(n);
  if (value.is_number_integer()) return value.get<long long>() == n;
  return false;
}

bool is_customer_shaped(const Json& invitation) {
  return is_integer(member(invitation, "version"), 2) || is_text(member(invitation, "kind"), "customer-account");
}

bool customer_binding_matches(const Json& a, const Json& b) {
  for (auto key : kBindingMembers)
    if (member(a, key) != member(b, key)) return false;
  return true;
}

Status customer_invitation(const Json& invitation) {
  if (!invitation.is_object()) return fail("Invalid customer invitation");
  if (invitation.size() != kInvitationMembers.size()) return fail(std::string(kUnsupported));
  for (auto key : kInvitationMembers)
    if (!invitation.contains(key)) return fail(std::string(kUnsupported));
  if (!is_integer(invitation["version"], 2) || !is_text(invitation["kind"], "customer-account") ||
      !is_text(invitation["authorityId"], "korv-team") || !invitation["testMode"].is_boolean() ||
      !valid_epoch(invitation["serverEpoch"]))
    return fail(std::string(kUnsupported));
  for (auto key : {"workspaceId", "activationId"}) {
    const Json& v = invitation[key];
    if (!v.is_string() || !valid_id(v.get_ref<const std::string&>())) return fail("Invalid customer workspace binding");
  }
  if (!lower_hex64(invitation["serverFingerprint"]) || !lower_hex64(invitation["invitationId"]))
    return fail("Invalid customer invitation fingerprint");
  if (!base64url_text(invitation["code"], 43)) return fail("Invalid customer invitation code");
  if (crypto::sha256_hex(invitation["code"].get_ref<const std::string&>()) !=
      invitation["invitationId"].get_ref<const std::string&>())
    return fail("Customer invitation code does not match its identity");
  const Json& address = invitation["endpoint"];
  if (!address.is_string()) return fail("Invitation host missing");
  if (auto rule = endpoint(address.get_ref<const std::string&>()); !rule) return fail(std::move(rule.error()));
  return {};
}

Status verify_customer_host_proof(const Json& subject, std::string_view nonce, std::string_view origin,
                                  const Json& reply) {
  const Json& key = member(reply, "publicKey");
  if (!key.is_string()) return fail("Host public key missing");
  const auto& pem = key.get_ref<const std::string&>();
  if (pem.size() > 1024) return fail(std::string(kInvalidKey));
  std::string_view block = trim_unicode(pem);
  if (block.size() < 50 || !block.starts_with(kPemBegin) || !block.ends_with(kPemEnd)) return fail(std::string(kInvalidKey));
  std::string inner = without_spaces(block.substr(kPemBegin.size(), block.size() - kPemBegin.size() - kPemEnd.size()));
  auto der = crypto::base64_decode(inner, crypto::Padding::Required);
  if (!der) return fail(std::string(kInvalidKey));
  if (der->size() != 44 || std::string_view(*der).substr(0, 12) !=
                               std::string_view(reinterpret_cast<const char*>(kEd25519Header.data()), 12))
    return fail("Host must prove its Ed25519 identity");
  if (!is_text(member(subject, "serverFingerprint"), crypto::sha256_hex(*der)))
    return fail("Host key does not match this customer invitation");

  const Json& payload = member(reply, "payload");
  if (!payload.is_string() || payload.get_ref<const std::string&>().size() > 4096) return fail("Host proof missing");
  const auto& payload_text = payload.get_ref<const std::string&>();
  auto claims = json::parse(payload_text);
  if (!claims) return fail("Invalid host proof");
  if (!claims->is_object() || claims->size() != 9 || !is_integer(member(*claims, "version"), 1) ||
      !is_text(member(*claims, "purpose"), "korv-customer-host-v1") || !is_text(member(*claims, "nonce"), nonce) ||
      !is_text(member(*claims, "endpoint"), origin) || !customer_binding_matches(*claims, subject))
    return fail(std::string(kProofMismatch));

  const Json& signature = member(reply, "signature");
  if (!signature.is_string()) return fail("Host signature missing");
  auto raw_signature = crypto::base64url_decode(signature.get_ref<const std::string&>(), crypto::Padding::Forbidden);
  if (!raw_signature) return fail("Invalid host signature");
  auto verified = crypto::ed25519_verify(std::string_view(*der).substr(12), payload_text, *raw_signature);
  if (!verified || !*verified) return fail("Host signature could not be verified");
  return {};
}

Status customer_host_proof(const Json& subject) {
  auto nonce = random();
  if (!nonce) return fail(std::move(nonce.error()));
  const Json& address = member(subject, "endpoint");
  if (!address.is_string()) return fail("Invitation host missing");
  auto origin = customer_endpoint(address.get_ref<const std::string&>());
  if (!origin) return fail(std::move(origin.error()));
  auto reply = http(*origin, "/v1/customer/host-proof", "POST", std::nullopt, Json{{"endpoint", *origin}, {"nonce", *nonce}});
  if (!reply) return fail(std::move(reply.error()));
  return verify_customer_host_proof(subject, *nonce, *origin, *reply);
}

Status customer_capabilities(const Json& capabilities, const Json& invitation, const Json& identity) {
  const Json& binding = member(capabilities, "customerBinding");
  bool same = is_integer(member(member(capabilities, "customerAdmission"), "version"), 1) &&
              member(capabilities, "workspaceId") == member(invitation, "workspaceId");
  for (auto key : {"activationId", "serverFingerprint", "serverEpoch", "testMode"})
    same = same && member(binding, key) == member(invitation, key);
  same = same && member(binding, "accountId") == member(identity, "accountId");
  if (!same) return fail(std::string(kCapabilitiesMismatch));
  return {};
}

}  // namespace korv::workspace_pilot
