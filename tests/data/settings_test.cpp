// The settings commands: one Node call each, with the argument lists the
// Node program expects, and the account check of account-bound keys.
#include <gtest/gtest.h>

#include <mutex>

#include "credentials/customer_account_boundary.hpp"
#include "data/settings.hpp"
#include "data_fixture.hpp"
#include "data_ipc.hpp"
#include "node/node_api.hpp"
#include "node/rpc_worker.hpp"
#include "platform/crypto.hpp"
#include "support/fake_node.hpp"
#include "support/node_stand_in/node_stand_in.hpp"

namespace korv::test {
namespace {

namespace boundary = credentials::customer_account_boundary;

// Answers every Node call with `reply` and records the argument lists.
class RecordingNode {
 public:
  // The default reply reports success with null data, which is enough for tests that check only
  // the argument lists.
  explicit RecordingNode(std::string reply = R"({"success":true,"data":null})")
      : reply_(std::move(reply)), scoped_([this](const std::vector<std::string>& args) -> Result<std::string> {
          // Guards calls_ and reply_, so a command may reach the runner on a thread other than the
          // test's.
          std::lock_guard lock(mutex_);
          calls_.push_back(test::read_node_args(args));
          return reply_;
        }) {}
  // Returns a copy taken under the lock, so the caller can compare it while further calls are
  // being recorded.
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void reply(std::string text) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(text);
  }

 private:
  std::mutex mutex_;
  std::string reply_;
  std::vector<std::vector<std::string>> calls_;
  // Must stay the last member: the runner uses the mutex, the reply and the call list through
  // `this`, so they have to be built before it is installed and destroyed after it.
  node::ScopedNodeRunner scoped_;
};

class Settings : public DataTest {
 protected:
  // The verified account lives outside the fixture. Clearing it on both sides of a test keeps an
  // account verified in one from opening account-bound keys in the next.
  void SetUp() override { boundary::testing::reset(); }
  void TearDown() override { boundary::testing::reset(); }
  DataIpc ipc;
};

TEST_F(Settings, EachCommandSendsItsMethodAndArgumentsInOrder) {
  struct Case {
    std::string command;
    std::string payload;
    std::vector<std::string> args;
  };
  // A missing businessId and a null one both travel as an empty argument, since the argument's
  // position is fixed. The data value is parsed and written again, so spaces go and keys are
  // sorted: { "z" : 1, "a" : [ true ] } arrives as {"a":[true],"z":1}, and null as the text null.
  const std::vector<Case> cases = {
      {"settings_kv_get", R"({"key":"theme"})", {"settings-kv-get", "theme"}},
      {"settings_kv_set", R"({"key":"theme","value":"dark"})", {"settings-kv-set", "theme", "dark"}},
      {"settings_targets_list", "{}", {"settings-targets-list", ""}},
      {"settings_targets_list", R"({"businessId":null})", {"settings-targets-list", ""}},
      {"settings_targets_list", R"({"businessId":"biz_1"})", {"settings-targets-list", "biz_1"}},
      {"settings_target_upsert", R"({"data":null})", {"settings-target-upsert", "null", ""}},
      {"settings_target_upsert", R"({"data":{ "z" : 1, "a" : [ true ] },"businessId":""})",
       {"settings-target-upsert", R"({"a":[true],"z":1})", ""}},
      {"settings_target_delete", R"({"id":"t1"})", {"settings-target-delete", "t1"}},
      {"settings_migrate_targets", R"({"data":[{"id":"x"}]})", {"settings-migrate-targets", R"([{"id":"x"}])"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.payload);
    // A fresh recorder for each case, so the comparison below also proves that the command made
    // exactly one Node call.
    RecordingNode node;
    auto answer = ipc.call(c.command, c.payload);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(node.calls(), std::vector<std::vector<std::string>>{c.args});
  }
}

TEST_F(Settings, TheEnvelopeDecidesTheAnswer) {
  struct Case {
    std::string reply;
    // The three commands treat the same data differently: kv_get answers a string or else "",
    // targets_list passes on whatever JSON is there (null when missing), and kv_set ignores it and
    // answers null.
    Result<std::string> kv_get, targets_list, kv_set;
  };
  // Only the boolean true counts as success; the text "true", the number 1 and an array are all
  // failures. The error is passed on when it is a string, even an empty one; otherwise the answer
  // is "Unknown error".
  const std::vector<Case> cases = {
      {R"({"success":true,"data":"dark"})", R"("dark")", R"("dark")", "null"},
      {R"({"success":true,"data":{"a":1}})", R"("")", R"({"a":1})", "null"},
      {R"({"success":true})", R"("")", "null", "null"},
      {R"({"success":true,"data":7})", R"("")", "7", "null"},
      {R"({"success":"true","error":"no"})", fail("no"), fail("no"), fail("no")},
      {R"({"success":1})", fail("Unknown error"), fail("Unknown error"), fail("Unknown error")},
      {R"({"success":false,"error":""})", fail(""), fail(""), fail("")},
      {R"({"success":false,"error":5})", fail("Unknown error"), fail("Unknown error"), fail("Unknown error")},
      {R"([true])", fail("Unknown error"), fail("Unknown error"), fail("Unknown error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    RecordingNode node(c.reply);
    EXPECT_EQ(ipc.call("settings_kv_get", R"({"key":"k"})"), c.kv_get);
    EXPECT_EQ(ipc.call("settings_targets_list", "{}"), c.targets_list);
    EXPECT_EQ(ipc.call("settings_kv_set", R"({"key":"k","value":"v"})"), c.kv_set);
  }
  // Text that is no JSON gives a parse error instead of "Unknown error". A leading n can only
  // begin null, so the o after it fails at column 2.
  RecordingNode garbled("not json");
  auto answer = ipc.call("settings_target_delete", R"({"id":"x"})");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Parse error: expected ident at line 1 column 2")) << answer.error();
}

TEST_F(Settings, ABridgeFailurePassesThroughUnchanged) {
  // Here the runner itself fails, so there is no envelope to read, and its error must come back
  // without a prefix or replacement.
  node::ScopedNodeRunner failing([](const std::vector<std::string>&) -> Result<std::string> {
    return fail("Node worker timed out");
  });
  EXPECT_EQ(ipc.call("settings_kv_get", R"({"key":"k"})"), Result<std::string>(fail("Node worker timed out")));
  EXPECT_EQ(ipc.call("settings_targets_list"), Result<std::string>(fail("Node worker timed out")));
}

// Builds a three-part token in which only the middle part depends on the arguments. The sub goes
// into the JSON unescaped, so it must hold no quotes or backslashes; exp is in seconds since the
// epoch.
std::string token_for(const std::string& sub, std::uint64_t exp) {
  auto claims = crypto::base64url_encode(fmt::format(R"({{"sub":"{}","exp":{},"role":"authenticated"}})", sub, exp));
  return "eyJhbGciOiJIUzI1NiJ9." + claims + ".c2lnbmF0dXJl";
}

TEST_F(Settings, AccountBoundKeysNeedTheVerifiedAccount) {
  const std::string denied(boundary::kDenied);
  const std::string account = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
  RecordingNode node(R"({"success":true,"data":"7"})");
  // With no account verified, both a full account key and the bare prefix with nothing after its
  // colon are refused, for reading and for writing.
  for (const std::string& key : std::vector<std::string>{"kv_gamification:" + account, "kv_gamification:"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(ipc.call("settings_kv_get", json::dump(Json{{"key", key}})), Result<std::string>(fail(denied)));
    EXPECT_EQ(ipc.call("settings_kv_set", json::dump(Json{{"key", key}, {"value", "1"}})),
              Result<std::string>(fail(denied)));
  }
  // The refusal comes before the bridge: Node never sees a denied key.
  EXPECT_TRUE(node.calls().empty());
  // Near misses count as ordinary keys: one lacks the colon, one is in upper case, and one has the
  // prefix further in. The match is therefore case-sensitive and tied to the start of the key.
  for (const std::string& key : std::vector<std::string>{"kv_gamification", "KV_GAMIFICATION:" + account, "x kv_gamification:" + account}) {
    EXPECT_TRUE(ipc.call("settings_kv_get", json::dump(Json{{"key", key}}))) << key;
  }
  EXPECT_EQ(node.calls().size(), 3u);

  auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Verification takes two steps: the token yields a pending value, which is then committed. The
  // expiry is an hour ahead, so it cannot pass during the test.
  auto pending = boundary::begin_verification(token_for(account, now + 3600));
  ASSERT_TRUE(pending) << pending.error();
  ASSERT_TRUE(boundary::commit_verified(*pending));
  // The same key that was denied above now goes through to Node unchanged.
  EXPECT_EQ(ipc.call("settings_kv_get", json::dump(Json{{"key", "kv_gamification:" + account}})),
            Result<std::string>(R"("7")"));
  EXPECT_EQ(node.calls().back(), (std::vector<std::string>{"settings-kv-get", "kv_gamification:" + account}));
  // Being verified is not enough: a key naming a different account is still denied.
  EXPECT_EQ(ipc.call("settings_kv_set", R"({"key":"kv_gamification:ffffffff-0000-1111-2222-333333333333","value":"1"})"),
            Result<std::string>(fail(denied)));
}

// Through the real Node bridge and the stand-in program: the key-value
// methods go to the persistent worker, the target methods to one child each.
class SettingsThroughNode : public Settings {
 protected:
  void SetUp() override {
    Settings::SetUp();
    NodeStandIn::shared().reset();
  }
  void TearDown() override {
    // The persistent worker outlives the call that started it, so it is dropped here and not left
    // for the next test.
    node::testing::discard_all_workers();
    Settings::TearDown();
  }
};

TEST_F(SettingsThroughNode, TheNodeProgramReceivesTheArgumentLists) {
  auto& stand_in = NodeStandIn::shared();
  stand_in.script("settings-kv-get", {{"reply", {{"success", true}, {"data", "dark"}}}});
  EXPECT_EQ(ipc.call("settings_kv_get", R"({"key":"theme"})"), Result<std::string>(R"("dark")"));
  EXPECT_EQ(ipc.call("settings_kv_set", R"({"key":"theme","value":"light"})"), Result<std::string>("null"));
  auto listed = ipc.call("settings_targets_list", R"({"businessId":"biz_1"})");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*json::parse(*listed), (Json{{"method", "settings-targets-list"}, {"args", {"biz_1"}}}));
  ASSERT_TRUE(ipc.call("settings_target_upsert", R"({"data":{"b":1,"a":2}})"));

  // Gives the argv of the latest call of a method, or a null value when there was none, so a
  // missing call shows as a failed comparison and back() is never used on an empty list.
  auto argv_of = [&](const std::string& method) {
    auto records = stand_in.records_for(method);
    return records.empty() ? Json() : records.back()["argv"];
  };
  EXPECT_EQ(argv_of("settings-kv-get"), Json::array({"settings-kv-get", "theme"}));
  EXPECT_EQ(argv_of("settings-kv-set"), Json::array({"settings-kv-set", "theme", "light"}));
  EXPECT_EQ(argv_of("settings-target-upsert"), Json::array({"settings-target-upsert", R"({"a":2,"b":1})", ""}));
  EXPECT_EQ(stand_in.records_for("settings-kv-get").back()["mode"], "rpc");
  EXPECT_EQ(stand_in.records_for("settings-targets-list").back()["mode"], "one-shot");
}

}  // namespace
}  // namespace korv::test
