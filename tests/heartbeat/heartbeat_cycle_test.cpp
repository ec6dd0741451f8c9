// One heartbeat cycle over a driven world: what the agent is asked, how its
// replies become results, the verdict and summary, what is recorded, emitted
// and relayed, and how failures leave the store.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "bridge/bridge_alerts.hpp"
#include "heartbeat/heartbeat_cycle.hpp"
#include "heartbeat_world.hpp"
#include "support/fake_app.hpp"
#include "support/wait_until.hpp"

namespace korv::heartbeat {
namespace {

using test::agent_reply;

// Runs heartbeat cycles against a scripted agent and checks what they leave behind. A test writes
// a checklist, which loads it into the store, queues one reply per expected agent call, runs the
// cycle, then looks at the recorded calls, the app's events, the relays and the store's last
// execution. The reply parser is tested by itself. The last test calls the real relay function,
// where the fixture's tests only read the relays that the driven world records.
class Cycle : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_unique<HeartbeatStore>(driven.world());
  }
  // Needs the store from SetUp. A failed ASSERT in here leaves only this helper, so the calling
  // test would still go on with whatever the store holds.
  void checklist(const std::string& body, bool show_ok = false) {
    test::write_file(workspace / "HEARTBEAT.md",
                     std::string("---\nshowOk: ") + (show_ok ? "true" : "false") + "\n---\n" + body);
    ASSERT_TRUE(heartbeat_init(workspace.path().string(), *store));
  }
  // Declared before the store, so it is destroyed after it: the store's world keeps looking at
  // this object for replies and the clock.
  test::DrivenHeartbeat driven;
  test::TempDir workspace;
  test::FakeApp app;
  std::unique_ptr<HeartbeatStore> store;
};

TEST(CheckReply, StatusAndMessage) {
  struct Case {
    std::string reply;
    std::string status;
    std::optional<std::string> message;
  };
  // Labels match in any letter case and the first status wins, so ALERT followed by OK is "alert".
  // The status word needs only to begin with a known one ("okay" gives "ok"), and anything else is
  // "error". White space after a label may include line breaks and wide spaces, but the message
  // itself ends with its line.
  const Case cases[] = {
      {"STATUS: OK\nMESSAGE: All good.  ", "ok", "All good."},
      {"status: warning\nmessage:   low stock", "warning", "low stock"},
      {"Status:Alert\nMessage: fire", "alert", "fire"},
      {"STATUS: WARNING", "warning", std::nullopt},
      {"Everything is fine", "error", std::nullopt},
      {"STATUS: ALERT\nSTATUS: OK", "alert", std::nullopt},
      {"STATUS:\nOK\nMESSAGE:\n  next line  \nmore", "ok", "next line"},
      {"STATUS:\u00A0\u2003ok MESSAGE:\u3000wide\u3000", "ok", "wide"},
      {"MESSAGE: ", "error", ""},
      {"STATUS: okay", "ok", std::nullopt},
      {"STATUS: fine", "error", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_check_reply(c.reply);
    EXPECT_EQ(r.status, c.status) << c.reply;
    // Compares optionals: "MESSAGE: " gives an empty message, which differs from having no message
    // line at all.
    EXPECT_EQ(r.message, c.message) << c.reply;
  }
}

TEST_F(Cycle, AsksTheAgentOncePerPendingCheckWithTheExactPrompt) {
  checklist("- [ ] Inbox [target=ui]\n- [x] Ticked\n- [ ] Cash [channel=sms]\n");
  // Replies are used up in checklist order. Two are enough for three items because the ticked one
  // is never asked about.
  driven.replies = {agent_reply("STATUS: OK\nMESSAGE: fine"), agent_reply("STATUS: OK")};
  ASSERT_TRUE(execute_cycle(app, *store));
  ASSERT_EQ(driven.calls.size(), 2u);
  EXPECT_EQ(driven.calls[0], (std::vector<std::string>{"send-agent-message", "default", "general",
                                                        check_prompt("Inbox"), ""}));
  // Spelled out in full because the comparison above builds its expected value with the same
  // function and would follow a change to the wording.
  EXPECT_EQ(check_prompt("Inbox"),
            "Perform this heartbeat check:\n\nCheck: Inbox\n\nInstructions:\n"
            "1. Evaluate the current status of this check\n2. Determine if this is OK, WARNING, or ALERT\n"
            "3. Provide a brief message (1-2 sentences)\n\nRespond in this exact format:\n"
            "STATUS: [OK|WARNING|ALERT|ERROR]\nMESSAGE: [Your brief message]\n\n"
            "If you cannot perform this check or lack the necessary information, respond with:\n"
            "STATUS: ERROR\nMESSAGE: Cannot perform check - [reason]\n\nStart your evaluation now:");
  EXPECT_EQ(driven.calls[1][3], check_prompt("Cash"));
  // All ok, showOk false: recorded, not announced, not relayed.
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(driven.relays.empty());
  auto status = heartbeat_status(*store);
  ASSERT_TRUE(status);
  const Json& last = (*status)["lastExecution"];
  EXPECT_EQ(last["status"], "complete");
  EXPECT_EQ(last["checks"], 2);
  EXPECT_EQ(last["alerts"], 0);
  EXPECT_EQ(last["response"]["status"], "HEARTBEAT_OK");
  EXPECT_TRUE(last["response"]["summary"].is_null());
  // The id holds whole seconds: 1,700,000,000,000 ms / 1000 = 1700000000.
  EXPECT_EQ(last["id"], "hb-1700000000");
}

TEST_F(Cycle, AnAlertIsRecordedAnnouncedAndRelayedOnce) {
  checklist("- [ ] One [target=ui]\n- [ ] Two [channel=sms]\n- [ ] Three\n");
  // The replies cover an ok, an alert with spaces to trim, and a warning without a message. For
  // the last one the summary falls back to the status word, giving "three: warning".
  driven.replies = {agent_reply("STATUS: OK\nMESSAGE: a"), agent_reply("STATUS: ALERT\nMESSAGE:  cash low "),
                    agent_reply("STATUS: WARNING")};
  ASSERT_TRUE(execute_cycle(app, *store));
  auto payloads = app.payloads("heartbeat-response");
  ASSERT_EQ(payloads.size(), 1u);
  // The driven clock's starting value. Each result takes its own later reading, then the response
  // (t + 5) and the end of the cycle (t + 6).
  const std::int64_t t = 1'700'000'000'000;
  EXPECT_EQ(payloads[0], fmt::format(R"({{"timestamp":{},"status":"HEARTBEAT_ALERT","results":[)"
                                     R"({{"check_id":"one","status":"ok","message":"a","timestamp":{},"target":"ui","channel":null}},)"
                                     R"({{"check_id":"two","status":"alert","message":"cash low","timestamp":{},"target":null,"channel":"sms"}},)"
                                     R"({{"check_id":"three","status":"warning","message":null,"timestamp":{},"target":null,"channel":null}}],)"
                                     R"("summary":"2 issue(s) detected:\n  two: cash low\n  three: warning"}})",
                                     t + 5, t + 2, t + 3, t + 4));
  // One relay carries the whole summary, however many checks raised an issue; here there are two.
  ASSERT_EQ(driven.relays.size(), 1u);
  EXPECT_EQ(driven.relays[0].first, "\U0001F4E1 Business Pulse Alert");
  EXPECT_EQ(driven.relays[0].second, "2 issue(s) detected:\n  two: cash low\n  three: warning");
  auto status = heartbeat_status(*store);
  // Warnings count as alerts too: one "alert" and one "warning" make 2.
  EXPECT_EQ((*status)["lastExecution"]["alerts"], 2);
  EXPECT_EQ((*status)["lastExecution"]["start_time"], t + 1);
  EXPECT_EQ((*status)["lastExecution"]["end_time"], t + 6);
}

TEST_F(Cycle, ShowOkAnnouncesOkCycles) {
  checklist("- [ ] One\n", true);
  driven.replies = {agent_reply("STATUS: OK")};
  ASSERT_TRUE(execute_cycle(app, *store));
  EXPECT_EQ(app.payloads("heartbeat-response").size(), 1u);
  // showOk affects the event only; an ok cycle is still not relayed.
  EXPECT_TRUE(driven.relays.empty());
}

TEST_F(Cycle, FailuresEndTheCycleAndKeepThePreviousRecord) {
  checklist("- [ ] One\n- [ ] Two\n- [ ] Three\n");
  driven.replies = {agent_reply("STATUS: OK"), agent_reply("STATUS: OK"), agent_reply("STATUS: OK")};
  ASSERT_TRUE(execute_cycle(app, *store));
  // A copy, not a reference, since the status object it is taken from is gone at the end of this
  // statement.
  const Json before = (*heartbeat_status(*store))["lastExecution"];

  struct Case {
    Result<std::string> second;
    std::string error;
  };
  // The second check fails in four ways: the call itself, output with a line before the JSON, a
  // reply marked unsuccessful, and a response that is a number instead of a string.
  const Case cases[] = {
      {fail("Node process failed"), "Heartbeat check failed: Node process failed"},
      {std::string("log line\n") + agent_reply("x"), "Failed to parse agent response JSON: "},
      {std::string(R"({"success":false,"error":"agent down"})"), "Agent response missing"},
      {std::string(R"({"success":true,"data":{"response":5}})"), "Agent response missing"},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that the count of 2 below covers this cycle alone.
    driven.calls.clear();
    driven.replies = {agent_reply("STATUS: ALERT"), c.second, agent_reply("STATUS: OK")};
    auto r = execute_cycle(app, *store);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(driven.calls.size(), 2u) << "the third check is never sent";
    EXPECT_EQ((*heartbeat_status(*store))["lastExecution"], before);
  }
  // The first check answered ALERT in every failing cycle, yet nothing went out: results are
  // announced and relayed only once all checks have been answered.
  EXPECT_TRUE(driven.relays.empty());
  EXPECT_TRUE(app.events().empty());
}

TEST_F(Cycle, NothingPendingDoesNothing) {
  checklist("- [x] Done\n");
  ASSERT_TRUE(execute_cycle(app, *store));
  EXPECT_TRUE(driven.calls.empty());
  EXPECT_TRUE((*heartbeat_status(*store))["lastExecution"].is_null());
  // The cycle itself succeeds with nothing to do, but a trigger has to return a response, so it
  // turns the same situation into an error.
  auto trigger = heartbeat_trigger(app, *store);
  ASSERT_FALSE(trigger);
  EXPECT_EQ(trigger.error(), "No heartbeat response");
}

TEST(HeartbeatRelay, ReachesTheBridgeAlertSeamOnceOnItsOwnThread) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<bridge::BridgeAlert> sent;
  std::vector<pid_t> senders;
  // The lambda holds references to this test's locals and runs on another thread, so the mutex
  // guards both vectors, and the sender is taken out again before the locals go.
  bridge::set_bridge_alert_sender([&](const bridge::BridgeAlert& a) -> Status {
    std::lock_guard lock(m);
    sent.push_back(a);
    senders.push_back(::gettid());
    cv.notify_all();
    return fail("Bridge admin error: 401 Unauthorized");  // ignored
  });
  relay_alert_to_bridge("title", "1 issue(s) detected:\n  x: y");
  std::unique_lock lock(m);
  // The predicate covers a send that happened before the wait began, as well as spurious wake-ups.
  ASSERT_TRUE(cv.wait_for(lock, korv::test::kBusyMachineWait, [&] { return !sent.empty(); }));
  const pid_t sender = senders.front();
  // Released while waiting for the thread to end; a second send would otherwise block on the mutex
  // and the thread could never finish.
  lock.unlock();
  EXPECT_NE(sender, ::gettid());
  // Once: the sending thread has ended, so it sends nothing more.
  const auto task = std::filesystem::path("/proc/self/task") / std::to_string(sender);
  // Linux keeps one entry per live thread here, named by its thread id, so the entry disappears
  // when the sender ends.
  ASSERT_TRUE(korv::test::wait_until([&] { return !std::filesystem::exists(task); }));
  lock.lock();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, "heartbeat");
  EXPECT_EQ(sent[0].title, "title");
  EXPECT_EQ(sent[0].body, "1 issue(s) detected:\n  x: y");
  EXPECT_FALSE(sent[0].job_id);
  EXPECT_FALSE(sent[0].data);
  lock.unlock();
  bridge::set_bridge_alert_sender(nullptr);
}

}  // namespace
}  // namespace korv::heartbeat
