#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <atomic>

#include "chat/support_desk.hpp"
#include "chat/support_voice.hpp"
#include "chat_test_support.hpp"
#include "node/node_api.hpp"
#include "platform/crypto.hpp"
#include "support/fake_node.hpp"

namespace korv::support_desk {
namespace {
using test::outcome;

class SupportDesk : public test::ChatTest {
 protected:
  // The hooks may hold references to locals of the finished test and the lease would carry over
  // into the next one, so all three are cleared before the base class takes down its own part.
  void TearDown() override {
    set_support_voice({});
    testing::set_clock(nullptr);
    testing::clear_lease();
    test::ChatTest::TearDown();
  }
};

std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// The limits are 1000 bytes for feedback and 20000 for a question, both inclusive. They count
// bytes, not characters: 400 euro signs are only 400 characters but 3 x 400 = 1200 bytes, and are
// refused. A refused call must leave seen empty, which shows that Node was not run.
TEST_F(SupportDesk, SizeLimitsApplyBeforeAnyNodeCall) {
  struct Case {
    std::string command;
    Json args;
    std::string expected;  // "forwarded" or the refusal
  };
  const std::vector<Case> cases = {
      {"support_desk_feedback", {{"feedbackJson", std::string(1000, 'f')}}, "forwarded"},
      {"support_desk_feedback", {{"feedbackJson", std::string(1001, 'f')}}, "ERR:Support feedback is too long"},
      {"support_desk_feedback", {{"feedbackJson", repeat("\xE2\x82\xAC", 400)}}, "ERR:Support feedback is too long"},
      {"support_desk_ask", {{"questionJson", std::string(20000, 'q')}}, "forwarded"},
      {"support_desk_ask", {{"questionJson", std::string(20001, 'q')}}, "ERR:Support question is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + std::to_string(c.args.begin()->get<std::string>().size()));
    std::vector<std::string> seen;
    node::ScopedNodeRunner fake([&](const std::vector<std::string>& args) -> Result<std::string> {
      seen = test::read_node_args(args);
      return R"({"success":true})";
    });
    test::Ipc ipc;
    auto answer = outcome(ipc.call(c.command, c.args));
    if (c.expected == "forwarded") {
      EXPECT_EQ(answer, R"({"success":true})");
      ASSERT_EQ(seen.size(), 3u);
      // The arguments are the method, the payload and a version, so the payload is at index 1.
      // Each row has a single key, which is why begin() finds it.
      EXPECT_EQ(seen[1], c.args.begin()->get<std::string>());
    } else {
      EXPECT_EQ(answer, c.expected);
      EXPECT_TRUE(seen.empty());
    }
  }
}

// The reply is passed on as a document without being unwrapped: "success":false comes back as an
// ordinary answer, with its keys sorted and the outer spaces gone. Text that is not exactly one
// JSON document, such as two objects or nothing, gives the message of the command in question,
// while a failure of the runner keeps its own text. Commands without a payload still send an empty
// argument in its place.
TEST_F(SupportDesk, NodeDocumentsComeBackWholeAndUnreadOnesNamedPerCommand) {
  struct Case {
    std::string command;
    Json args;
    Result<std::string> reply;
    std::vector<std::string> expected_args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"support_desk_history", {}, R"(  {"success":false,"error":"none yet","b":1,"a":2}  )",
       {"support-desk-history", "", "0.5.3"}, R"({"a":2,"b":1,"error":"none yet","success":false})"},
      {"support_desk_insights", {}, "[1,2]", {"support-desk-insights", "", "0.5.3"}, "[1,2]"},
      {"support_desk_ask", {{"questionJson", R"({"q":"How?"})"}}, "Answer: yes",
       {"support-desk-ask", R"({"q":"How?"})", "0.5.3"}, "ERR:Could not read the support answer"},
      {"support_desk_feedback", {{"feedbackJson", "not even json"}}, "{}\n{}",
       {"support-desk-feedback", "not even json", "0.5.3"}, "ERR:Could not save support feedback"},
      {"support_desk_insights", {}, "", {"support-desk-insights", "", "0.5.3"}, "ERR:Could not read support insights"},
      {"support_desk_history", {}, "oops", {"support-desk-history", "", "0.5.3"},
       "ERR:Could not read Support Desk history"},
      {"support_desk_history", {}, fail("Node helper failed: boom"), {"support-desk-history", "", "0.5.3"},
       "ERR:Node helper failed: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<std::string> seen;
    node::ScopedNodeRunner fake([&](const std::vector<std::string>& args) {
      seen = test::read_node_args(args);
      return c.reply;
    });
    test::Ipc ipc;
    EXPECT_EQ(outcome(ipc.call(c.command, c.args)), c.expected);
    EXPECT_EQ(seen, c.expected_args);
  }
}

TEST_F(SupportDesk, OnlyTheQuestionGetsTheFullChildEnvironment) {
  // The injected key marks the full environment: it has to appear in the child that answers a
  // question and be missing from the one that reads the history.
  node::env::set_provider_key_injector([](node::env::ChildEnv& env) { env.set("KV_TEST_PROVIDER_KEY", "secret"); });
  test::Ipc ipc;
  ASSERT_TRUE(ipc.call("support_desk_ask", {{"questionJson", "{}"}}));
  ASSERT_TRUE(ipc.call("support_desk_history"));
  auto ask = stand_in().records_for("support-desk-ask");
  auto history = stand_in().records_for("support-desk-history");
  ASSERT_EQ(ask.size(), 1u);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(ask[0]["env"].value("KV_TEST_PROVIDER_KEY", ""), "secret");
  EXPECT_FALSE(history[0]["env"].contains("KV_TEST_PROVIDER_KEY"));
}

// Sizes are those of the decoded audio: even, from 3200 to 640000 bytes. At 0.1 and twenty seconds
// that makes 32000 bytes a second.
TEST_F(SupportDesk, DictationChecksTheAudioBeforeTheVoiceSubsystemSeesIt) {
  std::atomic<std::size_t> transcribed{0};
  set_support_voice({
      .remote_dictation_model = []() -> Result<std::filesystem::path> { return std::filesystem::path("/model.bin"); },
      .transcribe_remote_pcm = [&](std::span<const std::uint8_t> pcm, const std::filesystem::path& model)
          -> Result<std::string> {
        transcribed = pcm.size();
        // A wrong path would fail the two accepted rows, so they also show that the model from the
        // first hook reaches the second.
        if (model != "/model.bin") return fail("wrong model");
        // Lets the zero-filled row fail inside the voice hook; the caller then sees the general
        // message about unusable speech, not this text.
        if (pcm[0] == 0) return fail("near-silent audio");
        return std::string("hello there");
      },
  });
  auto pcm = [](std::size_t n, char fill = 'x') { return crypto::base64_encode(std::string(n, fill)); };
  struct Case {
    std::string name;
    std::string base64;
    std::string expected;
  };
  // The text limit is 853336 characters, and both 640000 and 640002 bytes encode to exactly that,
  // the first with padding. Only the check after decoding can therefore tell them apart. 3202
  // bytes leave a remainder of 1 when divided by 3, so their encoding needs padding and is invalid
  // without it. The 4400 asterisks have a proper length and fail on the alphabet alone.
  const std::vector<Case> cases = {
      {"empty", "", "ERR:Record between 0.1 and twenty seconds"},
      {"shortest", pcm(3200), R"("hello there")"},
      {"longest", pcm(640000), R"("hello there")"},
      {"one short", pcm(3199), "ERR:Record between 0.1 and twenty seconds"},
      {"odd", pcm(3201), "ERR:Record between 0.1 and twenty seconds"},
      {"the most the limit lets through", pcm(640002), "ERR:Record between 0.1 and twenty seconds"},
      {"without padding", crypto::base64_encode(std::string(3202, 'x'), crypto::Padding::Forbidden),
       "ERR:Invalid dictation audio"},
      {"not base64", std::string(4400, '*'), "ERR:Invalid dictation audio"},
      {"too long to decode", std::string(853337, 'A'), "ERR:Record no more than twenty seconds"},
      {"nothing recognised", pcm(3200, '\0'), "ERR:No usable speech was recognized"},
  };
  test::Ipc ipc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(ipc.call("support_desk_transcribe", {{"pcmBase64", c.base64}})), c.expected);
  }
  // With the hooks gone even audio of a valid length is refused, now for want of a model.
  set_support_voice({});
  EXPECT_EQ(outcome(ipc.call("support_desk_transcribe", {{"pcmBase64", pcm(3200)}})),
            "ERR:The on-device speech model is unavailable");
}

// Here the limit counts characters, unlike the byte limits on questions and feedback: 1000
// two-byte letters pass and one more character is refused. Blank text gets the same refusal, and
// the ideographic space counts as blank.
TEST_F(SupportDesk, SpeechCountsCharactersAndHandsTheAudioBackAsBase64) {
  test::Ipc ipc;
  EXPECT_EQ(outcome(ipc.call("support_desk_speech", {{"text", "Hello"}})), "ERR:Support audio is unavailable");
  std::string spoken;
  set_support_voice({.support_desk_audio = [&](std::string_view text) -> Result<std::string> {
    spoken = text;
    if (text == "fail") return fail("Support voice timed out. The written answer is available.");
    return std::string("ID3\x01\x02mp3", 8);
  }});
  const std::string accepted = repeat("\xC3\xA9", 1000);  // 1000 characters, 2000 bytes
  // The first letter, two bytes long, gives way to a space, which keeps the count at 1000. The
  // hook must receive that space, so the text is not trimmed before it is spoken.
  EXPECT_EQ(outcome(ipc.call("support_desk_speech", {{"text", " " + accepted.substr(2)}})),
            R"({"audioBase64":"SUQzAQJtcDM=","mimeType":"audio/mpeg"})");
  EXPECT_EQ(spoken, " " + accepted.substr(2));
  EXPECT_TRUE(ipc.call("support_desk_speech", {{"text", accepted}}));
  for (const std::string& text : {accepted + "x", std::string(" \n\t \xE3\x80\x80"), std::string()}) {
    EXPECT_EQ(outcome(ipc.call("support_desk_speech", {{"text", text}})), "ERR:Support voice opening is too long");
  }
  EXPECT_EQ(outcome(ipc.call("support_desk_speech", {{"text", "fail"}})),
            "ERR:Support voice timed out. The written answer is available.");
}

// Milliseconds, moved only by the test. It is a global because the clock is set as a plain
// function pointer, which cannot carry a captured variable.
std::atomic<std::uint64_t> fake_now{1'000'000};
std::uint64_t read_fake_now() { return fake_now.load(); }

// Starting B at 1005000 takes the lease over from A and sets its end at 1005000 + 15000 = 1020000.
// It still holds at 1019999, when a lease dating from A's start would have run out at 1015000, and
// is gone at 1020000 exactly.
TEST_F(SupportDesk, TheNewestVoiceSessionHoldsTheLeaseForFifteenSeconds) {
  testing::set_clock(&read_fake_now);
  test::Ipc ipc;
  auto set = [&](const std::string& session, bool active, const std::string& window = "main") {
    return outcome(ipc.call("support_desk_voice_active", {{"sessionId", session}, {"active", active}}, window));
  };
  EXPECT_FALSE(voice_is_active());
  fake_now = 1'000'000;
  EXPECT_EQ(set("A", true), "null");
  fake_now = 1'005'000;
  EXPECT_EQ(set("B", true), "null");
  EXPECT_EQ(set("A", false), "null");  // A cannot cancel B
  fake_now = 1'019'999;
  EXPECT_TRUE(voice_is_active());
  fake_now = 1'020'000;
  EXPECT_FALSE(voice_is_active());  // stale
  EXPECT_EQ(set("B", false), "null");
  EXPECT_FALSE(voice_is_active());

  // Only the main window may start or end a session, and a refused call must not create a lease.
  // The same goes for the session name, which must have 1 to 100 characters.
  EXPECT_EQ(set("C", true, "settings"), "ERR:Invalid support voice session");
  EXPECT_EQ(set("B", false, "settings"), "ERR:Invalid support voice session");
  EXPECT_FALSE(voice_is_active());
  EXPECT_EQ(set("", true), "ERR:Invalid support voice session");
  EXPECT_EQ(set(std::string(101, 's'), true), "ERR:Invalid support voice session");
  EXPECT_FALSE(voice_is_active());
  EXPECT_EQ(set(std::string(100, 's'), true), "null");
  EXPECT_TRUE(voice_is_active());
}

TEST_F(SupportDesk, DeviceInfoIsTheShellsReport) {
  test::Ipc ipc;
  auto info = ipc.json("support_device_info");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["platform"], "linux");
  utsname machine{};
  ASSERT_EQ(::uname(&machine), 0);
  EXPECT_EQ((*info)["architecture"], machine.machine);
  // Looks at the raw text, since parsing loses the order of the keys. The first 24 characters show
  // platform leading, where sorted keys would begin with architecture.
  EXPECT_EQ(outcome(ipc.call("support_device_info")).substr(0, 24), R"({"platform":"linux","osV)");
}

}  // namespace
}  // namespace korv::support_desk
