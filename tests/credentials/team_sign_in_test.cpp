#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <string>

#include "support/account_fixture.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "credentials/team_sign_in.hpp"
#include "platform/crypto.hpp"
#include "platform/http/http_client.hpp"
#include "support/https_server.hpp"

namespace korv::test {
namespace {

namespace boundary = credentials::customer_account_boundary;
const std::string kDenied(boundary::kDenied);
const std::string kPublishableKey = "sb_publishable_" + std::string(31, 'k');

using TokenChecksTest = AccountClockTest;

TEST_F(TokenChecksTest, RefusedTokensSignOut) {
  const std::string good_sub = kAccountA;
  const std::uint64_t exp = kStartSeconds + 600;
  struct Case {
    const char* what;
    std::string token;
  };
  std::string good = token_for(good_sub, exp);
  // Claims whose Base64 form needs padding; without it the same claims pass.
  std::string padded_claims = R"({"sub":")" + good_sub + R"(","exp":1700000600})";
  while (crypto::base64url_encode(padded_claims, crypto::Padding::Required).back() != '=') padded_claims += " ";
  ASSERT_TRUE(boundary::begin_verification(token_with_claims(padded_claims)));
  std::vector<Case> cases = {
      {"empty", ""},
      {"8193 bytes", good + "." + std::string(8193 - good.size() - 1, 'a')},
      {"trailing newline", good + "\n"},
      {"inner space", good.substr(0, 10) + " " + good.substr(10)},
      {"no-break space", good.substr(0, 10) + "\xC2\xA0" + good.substr(10)},
      {"two parts", good.substr(0, good.rfind('.'))},
      {"four parts", good + ".x"},
      {"padded claims", token_with_claims(padded_claims, true)},
      {"claims not base64", "a.b*c.d"},
      {"claims not JSON", token_with_claims("not json")},
      {"no exp", token_with_claims(R"({"sub":")" + good_sub + R"("})")},
      {"exp fraction", token_with_claims(R"({"sub":")" + good_sub + R"(","exp":1.7e9})")},
      {"exp string", token_with_claims(R"({"sub":")" + good_sub + R"(","exp":"1700000600"})")},
      {"exp negative", token_with_claims(R"({"sub":")" + good_sub + R"(","exp":-1})")},
      {"sub 35", token_for(good_sub.substr(1), exp)},
      {"sub 37", token_for(good_sub + "a", exp)},
      {"sub not hex", token_for("g" + good_sub.substr(1), exp)},
      {"sub number", token_with_claims(R"({"sub":5,"exp":1700000600})")},
      {"exp now", token_for(good_sub, kStartSeconds)},
      {"exp past a day", token_for(good_sub, kStartSeconds + 86401)},
  };
  for (const auto& c : cases) {
    verify(kAccountB);
    auto epoch = boundary::snapshot().epoch;
    auto pending = boundary::begin_verification(c.token);
    ASSERT_FALSE(pending) << c.what;
    EXPECT_EQ(pending.error(), kDenied) << c.what;
    auto after = boundary::snapshot();
    EXPECT_FALSE(after.id) << c.what;
    EXPECT_EQ(after.epoch, epoch + 1) << c.what;
  }
}

TEST_F(TokenChecksTest, AcceptedForms) {
  struct Case {
    const char* what;
    std::string sub;
    std::uint64_t exp;
  };
  for (const Case& c : {Case{"hyphenated", kAccountA, kStartSeconds + 1},
                        Case{"all hex, no hyphen", std::string(36, 'A'), kStartSeconds + 60},
                        Case{"exactly one day", kAccountA, kStartSeconds + 86400}}) {
    auto pending = boundary::begin_verification(token_for(c.sub, c.exp));
    ASSERT_TRUE(pending) << c.what << ": " << pending.error();
    EXPECT_EQ(pending->account_id, c.sub);
    EXPECT_EQ(pending->expiry, c.exp);
  }
}

TEST_F(TokenChecksTest, PreparingTheRecordFollowsWhoIsVerified) {
  struct Case {
    const char* what;
    std::optional<std::string> verified;  // before
    std::uint64_t advance_by;             // then time passes
    std::string incoming;
    bool epoch_moves;
  };
  for (const Case& c : {Case{"none", std::nullopt, 0, kAccountA, true},
                        Case{"other account", std::string(kAccountB), 0, kAccountA, true},
                        Case{"same, valid", std::string(kAccountA), 0, kAccountA, false},
                        Case{"same, expired", std::string(kAccountA), 4000, kAccountA, true}}) {
    boundary::testing::reset();
    set_now(kStartSeconds);
    if (c.verified) verify(*c.verified, 3600);
    advance(c.advance_by);
    auto before = boundary::snapshot();
    auto pending = boundary::begin_verification(token_for(c.incoming, now() + 600));
    ASSERT_TRUE(pending) << c.what;
    auto after = boundary::snapshot();
    EXPECT_EQ(after.epoch, before.epoch + (c.epoch_moves ? 1 : 0)) << c.what;
    EXPECT_EQ(after.sequence, before.sequence + 1) << c.what;
    EXPECT_EQ(after.id.has_value(), !c.epoch_moves) << c.what;
    EXPECT_EQ(pending->epoch, after.epoch);
    EXPECT_EQ(pending->sequence, after.sequence);
  }
}

TEST_F(TokenChecksTest, OnlyTheLaterOfTwoPendingVerificationsCommits) {
  auto first = boundary::begin_verification(token_for(kAccountA, now() + 600));
  auto second = boundary::begin_verification(token_for(kAccountB, now() + 600));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(boundary::commit_verified(*first).error(), "Account changed while sign-in was being verified");
  auto committed = boundary::commit_verified(*second);
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->account_id, std::optional<std::string>(kAccountB));

  // A token that expires while the check runs does not commit either.
  auto late = boundary::begin_verification(token_for(kAccountB, now() + 5));
  ASSERT_TRUE(late);
  advance(5);
  EXPECT_EQ(boundary::commit_verified(*late).error(), "Account changed while sign-in was being verified");
}

// Against a loopback stand-in of the hosted sign-in service.
class SignInServiceTest : public AccountClockTest {
 protected:
  void SetUp() override {
    AccountClockTest::SetUp();
    http::set_ca_bundle_for_testing(test_certificates().ca_pem);
    credentials::set_sign_in_service(credentials::SignInService{server_.origin(), kPublishableKey});
  }
  void TearDown() override {
    credentials::set_sign_in_service(std::nullopt);
    http::set_ca_bundle_for_testing(std::nullopt);
    AccountClockTest::TearDown();
  }
  void answer_user(ScriptedReply reply) { server_.route("GET", "/auth/v1/user", std::move(reply)); }
  static ScriptedReply user(const std::string& id) { return ScriptedReply::json(200, R"({"id":")" + id + R"(","aud":"x"})"); }

  LoopbackServer server_;
};

TEST_F(SignInServiceTest, MatchingAccountCommitsAndSendsTheTokenAndKey) {
  answer_user(user(kAccountA));
  std::string token = token_for(kAccountA, now() + 600);
  auto answer = credentials::workspace_customer_account_sync(token);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->account_id, std::optional<std::string>(kAccountA));
  EXPECT_EQ(answer->epoch, boundary::snapshot().epoch);
  EXPECT_EQ(*boundary::current_id(), kAccountA);

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + token);
  EXPECT_EQ(requests[0].header("apikey"), kPublishableKey);
}

TEST_F(SignInServiceTest, AnswersThatAreNotProofAreRefused) {
  struct Case {
    const char* what;
    ScriptedReply reply;
  };
  std::string upper = kAccountA;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ScriptedReply oversized = ScriptedReply::json(200, R"({"id":")" + std::string(kAccountA) + R"(","pad":")");
  oversized.filler_bytes = 40000;
  std::vector<Case> cases = {
      {"redirect", ScriptedReply::redirect(302, server_.url("/auth/v1/user"))},
      {"unauthorised", ScriptedReply::json(401, R"({"msg":"bad jwt"})")},
      {"different account", user(kAccountB)},
      {"different letter case", user(upper)},
      {"id not text", ScriptedReply::json(200, R"({"id":5})")},
      {"not JSON", ScriptedReply::text(200, "hello")},
      {"oversized body", oversized},
  };
  for (auto& c : cases) {
    boundary::testing::reset();
    answer_user(c.reply);
    auto answer = credentials::workspace_customer_account_sync(token_for(kAccountA, now() + 600));
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error(), kDenied) << c.what;
    EXPECT_EQ(boundary::current_id().error(), kDenied) << c.what;
  }
}

TEST_F(SignInServiceTest, RefusedTokenSignsOutWithoutAsking) {
  answer_user(user(kAccountA));
  ASSERT_TRUE(credentials::workspace_customer_account_sync(token_for(kAccountA, now() + 600)));
  auto answer = credentials::workspace_customer_account_sync("not-a-token");
  EXPECT_EQ(answer.error(), kDenied);
  EXPECT_EQ(boundary::current_id().error(), kDenied);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(SignInServiceTest, NoServiceIsUnavailableAndLeavesThePreparedRecord) {
  answer_user(user(kAccountA));
  ASSERT_TRUE(credentials::workspace_customer_account_sync(token_for(kAccountA, now() + 600)));
  auto epoch = boundary::snapshot().epoch;
  server_.stop();
  // Same, still valid account: nothing is cleared by a failed network check.
  auto answer = credentials::workspace_customer_account_sync(token_for(kAccountA, now() + 900));
  EXPECT_EQ(answer.error(), "Team sign-in verification is unavailable");
  EXPECT_EQ(*boundary::current_id(), kAccountA);
  EXPECT_EQ(boundary::snapshot().epoch, epoch);

  credentials::set_sign_in_service(credentials::SignInService{"http://127.0.0.1:1", kPublishableKey});
  EXPECT_EQ(credentials::workspace_customer_account_sync(token_for(kAccountA, now() + 900)).error(),
            "Team sign-in verification is unavailable");
}

TEST_F(SignInServiceTest, SignOutWithoutToken) {
  auto epoch = boundary::snapshot().epoch;
  auto answer = credentials::workspace_customer_account_sync(std::nullopt);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->account_id);
  EXPECT_EQ(answer->epoch, epoch + 1);
}

TEST_F(SignInServiceTest, OfTwoOverlappingVerificationsOnlyTheLaterCommits) {
  // Each request waits until the test releases it, so the network answers
  // can come back in either order.
  for (bool earlier_answers_first : {true, false}) {
    boundary::testing::reset();
    std::mutex m;
    std::map<std::string, std::shared_future<void>> gates;
    std::promise<void> release_a, release_b;
    gates["Bearer " + token_for(kAccountA, now() + 600)] = release_a.get_future().share();
    gates["Bearer " + token_for(kAccountB, now() + 600)] = release_b.get_future().share();
    std::size_t seen = server_.requests().size();
    server_.route("GET", "/auth/v1/user", [&](const RecordedRequest& r) {
      std::shared_future<void> gate;
      {
        std::lock_guard lock(m);
        gate = gates.at(r.header("authorization").value_or(""));
      }
      gate.wait();
      bool is_a = r.header("authorization") == "Bearer " + token_for(kAccountA, now() + 600);
      return user(is_a ? kAccountA : kAccountB);
    });

    auto a = std::async(std::launch::async, [&] { return credentials::workspace_customer_account_sync(token_for(kAccountA, now() + 600)); });
    ASSERT_TRUE(server_.wait_for_requests(seen + 1, std::chrono::seconds(5)));
    auto b = std::async(std::launch::async, [&] { return credentials::workspace_customer_account_sync(token_for(kAccountB, now() + 600)); });
    ASSERT_TRUE(server_.wait_for_requests(seen + 2, std::chrono::seconds(5)));

    if (earlier_answers_first) {
      release_a.set_value();
      auto ra = a.get();
      release_b.set_value();
      auto rb = b.get();
      EXPECT_EQ(ra.error(), "Account changed while sign-in was being verified");
      ASSERT_TRUE(rb) << rb.error();
    } else {
      release_b.set_value();
      auto rb = b.get();
      release_a.set_value();
      auto ra = a.get();
      ASSERT_TRUE(rb) << rb.error();
      EXPECT_EQ(ra.error(), "Account changed while sign-in was being verified");
    }
    EXPECT_EQ(*boundary::current_id(), kAccountB);
  }
}

}  // namespace
}  // namespace korv::test
