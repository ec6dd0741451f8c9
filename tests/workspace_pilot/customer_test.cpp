// Customer invitations: the host's proof of its key, the authority's
// identity and the owner's invitation recovery, against a customer host
// stand-in that signs with an Ed25519 key made by OpenSSL and an HTTPS
// authority stand-in.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "pilot_fixture.hpp"
#include "support/resource_fixture.hpp"
#include "workspace_pilot/host_http.hpp"
#include "platform/crypto.hpp"
#include "platform/http/http_client.hpp"
#include "workspace_pilot/authority.hpp"
#include "workspace_pilot/customer.hpp"
#include "workspace_pilot/import.hpp"
#include "workspace_pilot/owner_recovery.hpp"

namespace korv::test {
namespace {

namespace wp = workspace_pilot;

struct Key {
  EVP_PKEY* pkey = nullptr;
  explicit Key(bool ed25519) {
    if (ed25519) {
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
      EVP_PKEY_keygen_init(ctx);
      EVP_PKEY_keygen(ctx, &pkey);
      EVP_PKEY_CTX_free(ctx);
    } else {
      pkey = EVP_RSA_gen(2048);
    }
  }
  ~Key() { EVP_PKEY_free(pkey); }
  std::string der() const {
    unsigned char* out = nullptr;
    int n = i2d_PUBKEY(pkey, &out);
    std::string bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return bytes;
  }
  std::string pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, pkey);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return text;
  }
  std::string fingerprint() const { return crypto::sha256_hex(der()); }
  std::string sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    std::size_t n = 0;
    EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    std::string sig(n, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

std::string code_text(char c) { return std::string(43, c); }

class Customer : public PilotTest {
 protected:
  Key key{true};
  LoopbackServer host{LoopbackServer::Scheme::Http};
  LoopbackServer authority;  // HTTPS
  std::mutex mutex;
  // How the host answers the proof: the reply from the request body.
  std::function<Json(const Json& body)> proof = [this](const Json& body) { return signed_proof(body); };
  int authority_403s = 0;  // refuse this many identity requests
  std::vector<Json> identity_requests;
  std::string enrol_refusal;
  std::string refused_codes = "a";  // the invitation codes that enrol_refusal refuses
  int enrolments = 0;
  std::string enrolled_code;

  void SetUp() override {
    PilotTest::SetUp();
    http::set_ca_bundle_for_testing(test_certificates().ca_pem);
    ::setenv("KORV_CUSTOMER_AUTHORITY_ORIGIN", authority.origin().c_str(), 1);
    host.route("POST", "/v1/customer/host-proof", [this](const RecordedRequest& r) {
      return ScriptedReply::json(200, proof(Json::parse(r.body)).dump());
    });
    authority.route("POST", "/v1/customer-authority/identity", [this](const RecordedRequest& r) {
      std::lock_guard lock(mutex);
      Json body = Json::parse(r.body);
      identity_requests.push_back(body);
      if (authority_403s > 0) {
        --authority_403s;
        return ScriptedReply::json(403, R"({"error":"Attempt refused"})");
      }
      Json claims = binding();
      claims.update({{"version", 1}, {"purpose", "identity"}, {"nonce", body["deviceId"]},
                     {"invitationId", body["invitationId"]}, {"sub", kAccountA}, {"exp", kStartSeconds + 600}});
      Json result = {{"binding", binding()}, {"identity", "h." + crypto::base64url_encode(claims.dump()) + ".s"}};
      result["binding"]["revoked"] = false;
      return ScriptedReply::json(200, Json{{"ok", true}, {"result", result}}.dump());
    });
    host.route("GET", "/v1/workspaces/cws/capabilities", [this](const RecordedRequest&) {
      if (enrolments == 0) return ScriptedReply::json(401, R"({"error":"Session expired"})");
      Json bound = binding();
      bound["accountId"] = kAccountA;
      Json caps = {{"version", 1}, {"workspaceId", "cws"}, {"userId", "owner-1"}, {"enrollment", true},
                   {"areas", {"tasks"}}, {"customerAdmission", {{"version", 1}}}, {"customerBinding", bound}};
      return ScriptedReply::json(200, caps.dump());
    });
    host.route("POST", "/v1/enroll", [this](const RecordedRequest& r) {
      Json body = Json::parse(r.body);
      const std::string code = body.value("code", "");
      if (!enrol_refusal.empty() && !code.empty() && code == code_text(code[0]) &&
          refused_codes.find(code[0]) != std::string::npos)
        return ScriptedReply::json(401, Json{{"error", enrol_refusal}}.dump());
      ++enrolments;
      enrolled_code = code;
      return ScriptedReply::json(200, Json{{"workspaceId", "cws"}, {"deviceId", body["deviceId"]}}.dump());
    });
  }
  void TearDown() override {
    ::unsetenv("KORV_CUSTOMER_AUTHORITY_ORIGIN");
    http::set_ca_bundle_for_testing(std::nullopt);
    PilotTest::TearDown();
  }

  Json binding() const {
    return {{"workspaceId", "cws"}, {"activationId", "act-1"}, {"serverFingerprint", key.fingerprint()},
            {"serverEpoch", 7}, {"testMode", false}};
  }
  Json invitation(char code = 'a') const {
    Json inv = binding();
    std::string c = code_text(code);
    inv.update({{"version", 2}, {"kind", "customer-account"}, {"authorityId", "korv-team"},
                {"endpoint", host.origin()}, {"code", c}, {"invitationId", crypto::sha256_hex(c)}});
    return inv;
  }
  Json signed_proof(const Json& body, const Key* with = nullptr, bool respace = false) const {
    Json payload = binding();
    payload.update({{"version", 1}, {"purpose", "korv-customer-host-v1"}, {"nonce", body["nonce"]},
                    {"endpoint", body["endpoint"]}});
    std::string text = respace ? payload.dump(3) : payload.dump();
    const Key& k = with ? *with : key;
    return {{"publicKey", k.pem()}, {"payload", text}, {"signature", crypto::base64url_encode(k.sign(text))}};
  }
};

TEST_F(Customer, InvitationsAreCheckedMemberByMember) {
  EXPECT_TRUE(wp::customer_invitation(invitation()));
  struct Case {
    std::function<void(Json&)> change;
    std::string error;
  };
  const std::string unsupported = "Unsupported customer invitation or authority";
  const Case cases[] = {
      {[](Json& j) { j["extra"] = 1; }, unsupported},
      {[](Json& j) { j.erase("testMode"); j["testmode"] = false; }, unsupported},
      {[](Json& j) { j["version"] = 2.0; }, unsupported},
      {[](Json& j) { j["serverEpoch"] = 0; }, unsupported},
      {[](Json& j) { j["serverEpoch"] = 9007199254740992ULL; }, unsupported},
      {[](Json& j) { j["activationId"] = "a.b"; }, "Invalid customer workspace binding"},
      {[](Json& j) { j["serverFingerprint"] = std::string(64, 'A'); }, "Invalid customer invitation fingerprint"},
      {[](Json& j) { j["code"] = std::string(43, '+'); }, "Invalid customer invitation code"},
      {[](Json& j) { j["code"] = code_text('b'); }, "Customer invitation code does not match its identity"},
      {[](Json& j) { j["endpoint"] = 5; }, "Invitation host missing"},
  };
  for (const auto& c : cases) {
    Json inv = invitation();
    c.change(inv);
    EXPECT_EQ(wp::customer_invitation(inv).error(), c.error) << inv.dump();
  }
  Json top = invitation();
  top["serverEpoch"] = 9007199254740991ULL;
  EXPECT_TRUE(wp::customer_invitation(top));
  EXPECT_EQ(wp::customer_invitation(Json::array()).error(), "Invalid customer invitation");
}

TEST_F(Customer, TheHostMustProveItsKeyForAFreshNonce) {
  Key rsa(false), other(true);
  struct Case {
    std::string what;
    std::function<Json(const Json&)> reply;
    std::string error;  // empty: proved
  };
  const std::vector<Case> cases = {
      {"signed", [&](const Json& b) { return signed_proof(b); }, ""},
      {"re-spaced payload, signature over its bytes", [&](const Json& b) { return signed_proof(b, nullptr, true); }, ""},
      {"RSA key", [&](const Json& b) { auto p = signed_proof(b); p["publicKey"] = rsa.pem(); return p; },
       "Host must prove its Ed25519 identity"},
      {"another Ed25519 key", [&](const Json& b) { return signed_proof(b, &other); },
       "Host key does not match this customer invitation"},
      {"tampered signature",
       [&](const Json& b) {
         auto p = signed_proof(b);
         std::string sig = *crypto::base64url_decode(p["signature"].get<std::string>());
         sig[5] ^= 1;
         p["signature"] = crypto::base64url_encode(sig);
         return p;
       },
       "Host signature could not be verified"},
      {"payload re-spaced after signing",
       [&](const Json& b) {
         auto p = signed_proof(b);
         p["payload"] = Json::parse(p["payload"].get<std::string>()).dump(1);
         return p;
       },
       "Host signature could not be verified"},
      {"old nonce", [&](const Json& b) { Json old = b; old["nonce"] = "earlier"; return signed_proof(old); },
       "Host proof has a different customer, address or challenge"},
      {"text around the key",
       [&](const Json& b) { auto p = signed_proof(b); p["publicKey"] = "x" + p["publicKey"].get<std::string>(); return p; },
       "Invalid host public key"},
      {"empty key block",
       [&](const Json& b) {
         auto p = signed_proof(b);
         p["publicKey"] = "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----";
         return p;
       },
       "Host must prove its Ed25519 identity"},
  };
  for (const auto& c : cases) {
    proof = c.reply;
    auto got = wp::customer_host_proof(invitation());
    EXPECT_EQ(got ? std::string() : got.error(), c.error) << c.what;
  }
  auto sent = Json::parse(host.requests().at(0).body);
  EXPECT_EQ(sent["endpoint"], host.origin());
  EXPECT_EQ(sent["nonce"].get<std::string>().size(), 43u);
}

TEST_F(Customer, TheAuthorityIsAskedAgainOnceAfterARefusal) {
  const std::string token = "access-token";
  authority_403s = 1;
  auto identity = wp::customer_identity_for_challenge(invitation(), "dev-1", "prefix", token, std::nullopt);
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ((*identity)["accountId"], kAccountA);
  ASSERT_EQ(identity_requests.size(), 2u);
  EXPECT_NE(identity_requests[0]["attemptId"], identity_requests[1]["attemptId"]);
  // The same attempt is presented again while nothing changed.
  ASSERT_TRUE(wp::customer_identity_for_challenge(invitation(), "dev-1", "prefix", token, std::nullopt));
  EXPECT_EQ(identity_requests[2]["attemptId"], identity_requests[1]["attemptId"]);

  authority_403s = 2;
  EXPECT_EQ(wp::customer_identity_for_challenge(invitation(), "dev-1", "prefix", token, std::nullopt).error(),
            "Customer authority identity verification failed; retry after checking your sign-in");
  EXPECT_EQ(identity_requests.size(), 5u);
  EXPECT_EQ(wp::customer_identity_for_challenge(invitation(), "dev-2", "prefix", token, std::nullopt).error(),
            "A different customer device join is pending");
  for (std::string bad : {std::string(), std::string(8193, 'a'), std::string("token\n")})
    EXPECT_EQ(wp::customer_identity_for_challenge(invitation(), "dev-1", "prefix", bad, std::nullopt).error(),
              "Sign in to verify your Team account");
  ::setenv("KORV_CUSTOMER_AUTHORITY_ORIGIN", "http://127.0.0.1:9", 1);
  EXPECT_EQ(wp::customer_authority_origin().error(), "Customer authority must use a configured HTTPS origin");
}

// Without the variable the installation's setting counts, and without that
// the vendor's own authority: an installation is configured as it comes.
TEST_F(Customer, TheAuthorityOriginHasABuiltInDefaultThatBothSettingsOverride) {
  const auto setting = test_resource_dir() / "customer-authority.json";
  std::filesystem::remove(setting);
  ::unsetenv("KORV_CUSTOMER_AUTHORITY_ORIGIN");
  EXPECT_EQ(wp::customer_authority_origin(), Result<std::string>("https://authority.korvane.app"));
  test::write_file(setting, R"({"origin": "https://authority.example.test:8443/"})");
  EXPECT_EQ(wp::customer_authority_origin(), Result<std::string>("https://authority.example.test:8443"));
  test::write_file(setting, R"({"origin": 7})");  // a setting that cannot be read is no default
  EXPECT_FALSE(wp::customer_authority_origin());
  struct Case {
    const char* variable;
    Result<std::string> origin;
  };
  const Case cases[] = {
      {"https://other.example.test/", "https://other.example.test"},
      {"http://authority.example.test", fail("Customer authority must use a configured HTTPS origin")},
      {"http://127.0.0.1:8080", fail("Customer authority must use a configured HTTPS origin")},
      {"https://other.example.test/path", fail(std::string(wp::kUseHttps))},
  };
  for (const auto& c : cases) {
    ::setenv("KORV_CUSTOMER_AUTHORITY_ORIGIN", c.variable, 1);
    EXPECT_EQ(wp::customer_authority_origin(), c.origin) << c.variable;
  }
  std::filesystem::remove(setting);
}

TEST_F(Customer, AnExpiredInvitationIsReportedUnlessOneOwnerRecoveryIsAsked) {
  enrol_refusal = "Invitation is invalid or expired";
  auto expired = wp::import_host(invitation(), "Laptop", "Customer shop", "token", false);
  EXPECT_EQ(expired.error(), "CUSTOMER_INVITATION_EXPIRED");

  // The host renews the owner's invitation before the first enrolment (codes
  // "b", then "c", ... in turn).
  int challenges = 0, renewals = 0;
  std::vector<bool> record_at_renewal;  // an owner recovery record was stored when each renewal came
  const std::string renewed = "bcdef";
  host.route("POST", "/v1/customer/owner-invitation-challenge", [&](const RecordedRequest& r) {
    ++challenges;
    Json body = Json::parse(r.body);
    return ScriptedReply::json(200, Json{{"invitationId", invitation(renewed.at(renewals))["invitationId"]},
                                         {"workspaceId", "cws"}, {"deviceId", body["deviceId"]}}
                                        .dump());
  });
  host.route("POST", "/v1/customer/owner-invitation-renew", [&](const RecordedRequest&) {
    bool record = false;
    for (const auto& [name, value] : store().entries()) record = record || name.ends_with("-owner-recovery");
    record_at_renewal.push_back(record);
    return ScriptedReply::json(200, invitation(renewed.at(renewals++)).dump());
  });
  // The renewed invitation is expired as well: the enrolment error recovers
  // once more ("c") and enrols with that.
  refused_codes = "ab";
  auto recovered = wp::import_host(invitation(), "Laptop", "Customer shop", "token", true);
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(challenges, 2);
  EXPECT_EQ(renewals, 2);
  EXPECT_EQ(enrolments, 1);
  EXPECT_EQ(enrolled_code, code_text('c'));
  ASSERT_EQ(record_at_renewal.size(), 2u);
  EXPECT_TRUE(record_at_renewal[1]) << "the enrolment error stores an owner recovery record before it recovers";
  auto saved = **wp::load_connection((*recovered)["businessId"].get<std::string>());
  ASSERT_TRUE(saved.customer_binding);
  EXPECT_EQ((*saved.customer_binding)["accountId"], kAccountA);
  for (const auto& [name, value] : store().entries()) EXPECT_FALSE(name.starts_with("workspace-import-session-")) << name;
}

// An attempt whose session went starts again with a new device: what the
// old attempt proved and recovered for its device must not refuse the new one.
TEST_F(Customer, ARestartedImportDropsTheOldAttemptsIdentityAndRecovery) {
  const std::string entry = "workspace-import-session-cws-" + std::string(kAccountA);
  enrol_refusal = "Invitation is invalid or expired";
  EXPECT_EQ(wp::import_host(invitation(), "Laptop", "Customer shop", "token", false).error(),
            "CUSTOMER_INVITATION_EXPIRED");
  host.route("POST", "/v1/customer/owner-invitation-challenge", [&](const RecordedRequest& r) {
    Json body = Json::parse(r.body);
    return ScriptedReply::json(200, Json{{"invitationId", invitation('b')["invitationId"]}, {"workspaceId", "cws"},
                                         {"deviceId", body["deviceId"]}}
                                        .dump());
  });
  host.route("POST", "/v1/customer/owner-invitation-renew", ScriptedReply::json(503, R"({"error":"Busy"})"));
  EXPECT_EQ(wp::import_host(invitation(), "Laptop", "Customer shop", "token", true).error(), "503: Busy");
  const auto old_device = store().peek(entry + "-customer-device");
  ASSERT_TRUE(old_device);
  for (const char* suffix : {"-customer-identity", "-owner-recovery", "-owner-recovery-proof-customer-identity"})
    ASSERT_TRUE(store().peek(entry + suffix)) << suffix;

  ASSERT_TRUE(store().remove(entry));
  host.route("POST", "/v1/customer/owner-invitation-renew", [&](const RecordedRequest&) {
    return ScriptedReply::json(200, invitation('b').dump());
  });
  auto imported = wp::import_host(invitation(), "Laptop", "Customer shop", "token", true);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(enrolments, 1);
  auto saved = **wp::load_connection((*imported)["businessId"].get<std::string>());
  EXPECT_NE(saved.device_id, *old_device);
}

TEST_F(Customer, OwnerRecoveryAtTheEnrolmentErrorHappensOnce) {
  enrol_refusal = "Invitation is invalid or expired";
  refused_codes = "abc";
  int renewals = 0;
  host.route("POST", "/v1/customer/owner-invitation-challenge", [&](const RecordedRequest& r) {
    Json body = Json::parse(r.body);
    return ScriptedReply::json(200, Json{{"invitationId", invitation(static_cast<char>('b' + renewals))["invitationId"]},
                                         {"workspaceId", "cws"}, {"deviceId", body["deviceId"]}}
                                        .dump());
  });
  host.route("POST", "/v1/customer/owner-invitation-renew", [&](const RecordedRequest&) {
    return ScriptedReply::json(200, invitation(static_cast<char>('b' + renewals++)).dump());
  });
  // Recovered before the enrolment ("b", expired) and at its error ("c",
  // expired): no third recovery, the invitation is expired.
  EXPECT_EQ(wp::import_host(invitation(), "Laptop", "Customer shop", "token", true).error(),
            "CUSTOMER_INVITATION_EXPIRED");
  EXPECT_EQ(renewals, 2);
  EXPECT_EQ(enrolments, 0);
}

TEST_F(Customer, AKeyringReadErrorLeavesTheRecoveryRecordIntact) {
  const std::string prefix = "workspace-import-session-cws-x";
  const std::string record = R"({"attemptId":"kept","deviceId":"dev-1","oldInvitationId":"old"})";
  ASSERT_TRUE(store().set(prefix + "-owner-recovery", record));
  store().fail_account(secrets::MemorySecretStore::Op::Get, prefix + "-owner-recovery");
  auto got = wp::recover_customer_owner_invitation(invitation(), "dev-1", prefix, "token");
  EXPECT_EQ(got.error(), "Protected credential storage unavailable");
  EXPECT_EQ(store().peek(prefix + "-owner-recovery"), record);
}

}  // namespace
}  // namespace korv::test
