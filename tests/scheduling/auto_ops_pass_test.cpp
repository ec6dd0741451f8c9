// The Auto Ops half of a scheduler pass on scripted snapshots: which waiting
// items are visible and alerted (once), how alerts are titled, which queued
// item runs, the worker gate, planning, and the cycle's events.
#include <gtest/gtest.h>

#include <set>

#include "bridge/bridge_alerts.hpp"
#include "credentials/business_access.hpp"
#include "driven_world.hpp"
#include "scheduling/auto_ops_pass.hpp"
#include "support/fake_app.hpp"

namespace korv::scheduling {
namespace {

using namespace std::chrono_literals;

// The Team workspace allows the businesses in `allowed`; "broken" fails.
class AutoOps : public ::testing::Test {
 protected:
  // Both hooks capture `this`, so they are valid only while the fixture lives. They are in place
  // before the first pass, since the access answer decides what is visible and the sender is where
  // alerts are counted.
  void SetUp() override {
    // Each request is recorded before it is answered, so a refused one shows in `access_asked`
    // too. `ids.at(0)` throws on an empty list, so a lookup has to name at least one business.
    credentials::set_business_access([this](const std::vector<std::string>& ids) -> Result<Json> {
      access_asked.push_back(ids);
      if (ids.at(0) == "broken") return fail("403: Sign in with the verified Team account for this saved connection");
      Json list = Json::array();
      for (const auto& id : ids) list.push_back({{"allowed", allowed.contains(id)}, {"businessId", id}});
      return Json{{"businesses", list}};
    });
    // The alert is kept and then reported as failed. The once-only expectations below therefore
    // also show that an alert whose delivery failed is not sent again on the next pass.
    bridge::set_bridge_alert_sender([this](const bridge::BridgeAlert& a) -> Status {
      alerts.push_back(a);
      return fail("Bridge admin error: 503 Service Unavailable");
    });
    // The supervisor tick fails in each pass, which logs one line and lets the pass go on to the
    // snapshot. Tests that compare `driven.log` have to count that line per pass.
    driven.replies["continuous-ops-supervisor-tick"] = {fail("tick failed")};
    driven.replies["continuous-ops-worker-cycle"] = {std::string(R"({"success":true,"data":{}})")};
  }
  // Clears the two hooks before gtest destroys the fixture they point into; a later call through
  // them would use a dead object.
  void TearDown() override {
    credentials::set_business_access(nullptr);
    bridge::set_bridge_alert_sender(nullptr);
  }
  // Replaces the scripted snapshot with a successful reply around `data`. The single reply serves
  // repeated passes until another is set.
  void snapshot(const Json& data) { driven.replies["continuous-ops-snapshot"] = {Json{{"success", true}, {"data", data}}.dump()}; }
  // The clock moves after the pass, so the first pass runs at 0 s, the second at 30 s and the
  // third at 60 s. `memory` is carried from one pass to the next.
  void pass() {
    run_auto_ops_half(app, *world, memory);
    driven.elapsed += 30s;
  }
  // `alerts` is not emptied between passes, so expected lists grow over a test. Each alert must
  // carry a job id, as it is dereferenced unchecked.
  std::vector<std::string> alerted_ids() const {
    std::vector<std::string> ids;
    for (const auto& a : alerts) ids.push_back(*a.job_id);
    return ids;
  }
  // Counts from the last `driven.calls.clear()`, which the table tests use to judge each row by
  // itself.
  std::size_t cycles() const { return driven.call_times("continuous-ops-worker-cycle").size(); }

  std::set<std::string> allowed{"shop"};
  std::vector<std::vector<std::string>> access_asked;
  std::vector<bridge::BridgeAlert> alerts;
  test::DrivenScheduler driven;
  // Must stay below `driven`: members are initialized in the order they are declared, and this one
  // is built from it.
  std::shared_ptr<SchedulerWorld> world = driven.world();
  test::FakeApp app;
  AutoOpsMemory memory;
};

// `extra` wins over the defaults, key by key at the top level: waiting("a", {{"businessId",
// "other"}}) keeps the id and title but changes the business.
Json waiting(const std::string& id, Json extra = Json::object()) {
  Json item = {{"id", id}, {"businessId", "shop"}, {"title", "Item " + id}};
  item.update(extra);
  return item;
}

TEST_F(AutoOps, Visibility) {
  const std::int64_t now = 1'700'000'000'000;
  // The marker stands between other text, so it has to be found anywhere in the details rather
  // than matched as the whole.
  const Json morning = {{"details", "x [MORNING_GOAL_DISCUSSION:v1] y"}};
  auto discussion = [&](Json d) {
    Json item = waiting("m", morning);
    item["evidence"] = {{"morningDiscussion", d}};
    return item;
  };
  struct Case {
    std::string name;
    Json item;
    bool enabled;
    bool visible;
  };
  // A failed access lookup hides the item just as a denial does. For a discussion, `unread` must
  // be the boolean true, while a follow-up time that is missing or not an integer counts as due.
  // The time bound is inclusive: `now` is visible, `now + 60'000` is not.
  const Case cases[] = {
      {"allowed", waiting("a"), true, true},
      {"disabled", waiting("a"), false, false},
      {"denied business", waiting("a", {{"businessId", "other"}}), true, false},
      {"access error", waiting("a", {{"businessId", "broken"}}), true, false},
      {"no business", Json{{"id", "a"}}, true, false},
      {"business not a text", waiting("a", {{"businessId", 5}}), true, false},
      {"discussion due", discussion({{"unread", true}, {"followUpAt", now}}), true, true},
      {"discussion later", discussion({{"unread", true}, {"followUpAt", now + 60'000}}), true, false},
      {"discussion without time", discussion({{"unread", true}}), true, true},
      {"discussion time not an integer", discussion({{"unread", true}, {"followUpAt", "soon"}}), true, true},
      {"discussion read", discussion({{"unread", false}}), true, false},
      {"discussion unread as text", discussion({{"unread", "true"}}), true, false},
      {"discussion missing", waiting("m", morning), true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auto_ops_attention_visible(c.item, c.enabled, now), c.visible) << c.name;
  // The last lookup named one business only: access is asked for the item at hand, not for a
  // batch.
  EXPECT_EQ(access_asked.back(), (std::vector<std::string>{"shop"}));
}

TEST_F(AutoOps, AlertTitlesAndBodies) {
  struct Case {
    Json item;
    std::string title;
    std::string body;
  };
  // The owner-input tag in the details outranks the setup recommendation, as the first row has
  // both. For the body, a question with visible text is used untrimmed; one made only of spaces,
  // including the no-break and ideographic ones, gives way to the title, and a title that is not
  // text gives way to the fixed wording.
  const Case cases[] = {
      {{{"details", "[OWNER_INPUT_REQUIRED]"}, {"approvalBrief", {{"recommendation", "complete_setup_first"}}}},
       "Auto Ops needs your decision", "Auto Ops decision"},
      {{{"approvalBrief", {{"recommendation", "complete_setup_first"}, {"question", "  Go?"}}}, {"title", "T"}},
       "Auto Ops setup needed before launch", "  Go?"},
      {{{"approvalBrief", {{"question", " \u00A0\u3000 "}}}, {"title", "Launch"}}, "Auto Ops approval requested", "Launch"},
      {{{"approvalBrief", {{"question", 5}}}, {"title", 7}}, "Auto Ops approval requested", "Auto Ops decision"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auto_ops_alert_title(c.item), c.title) << c.item;
    EXPECT_EQ(auto_ops_alert_body(c.item), c.body) << c.item;
  }
}

TEST_F(AutoOps, EachWaitingItemIsAlertedOnceWhileItStaysVisible) {
  const Json on = {{"enabled", true}};
  // The third item has a number as id and no business, so it yields no alert and must not disturb
  // the two before it.
  snapshot({{"settings", on}, {"waitingForYou", {waiting("a", {{"status", "blocked"}}), waiting("b"), {{"id", 5}}}}});
  pass();
  pass();
  EXPECT_EQ(alerted_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(driven.log, (std::vector<std::string>{"[continuous-ops] Supervisor tick error: tick failed",
                                                   "[continuous-ops] Supervisor tick error: tick failed"}));
  const auto& first = alerts.front();
  EXPECT_EQ(first.type, "system");
  EXPECT_EQ(first.title, "Auto Ops approval requested");
  EXPECT_EQ(first.body, "Item a");
  EXPECT_EQ(json::dump(*first.data),
            R"({"marker":{"businessId":"shop","kind":"auto-ops-approval","status":"blocked","workItemId":"a"}})");
  // An item without a status still gets the key, as null, so the marker has the same shape for
  // both alerts.
  EXPECT_EQ(json::dump(*alerts[1].data),
            R"({"marker":{"businessId":"shop","kind":"auto-ops-approval","status":null,"workItemId":"b"}})");

  // "a" leaves and comes back: alerted again. A failed or unreadable
  // snapshot forgets nothing.
  snapshot({{"settings", on}, {"waitingForYou", {waiting("b")}}});
  pass();
  driven.replies["continuous-ops-snapshot"] = {std::string(R"({"success":false,"error":"busy"})")};
  pass();
  driven.replies["continuous-ops-snapshot"] = {std::string("not json")};
  pass();
  driven.replies["continuous-ops-snapshot"] = {fail("timed out")};
  pass();
  // Only "a" may be added here. "b" was alerted in the first pass and stayed remembered through
  // the three bad snapshots; had any of them emptied the memory, "b" would be alerted again too.
  snapshot({{"settings", on}, {"waitingForYou", {waiting("a"), waiting("b")}}});
  pass();
  EXPECT_EQ(alerted_ids(), (std::vector<std::string>{"a", "b", "a"}));

  // Disabled: nothing visible, the memory empties, both come back later.
  snapshot({{"settings", {{"enabled", false}}}, {"waitingForYou", {waiting("a"), waiting("b")}}});
  pass();
  EXPECT_TRUE(memory.alerted_approval_ids.empty());
  snapshot({{"settings", on}, {"waitingForYou", {waiting("a"), waiting("b")}}});
  pass();
  EXPECT_EQ(alerted_ids(), (std::vector<std::string>{"a", "b", "a", "a", "b"}));
}

TEST_F(AutoOps, AMorningDiscussionIsAlertedOnceItsFollowUpIsDue) {
  Json item = waiting("m", {{"details", "[MORNING_GOAL_DISCUSSION:v1]"}});
  // Due 60 s after the scripted clock's start, which is exactly the time of the third pass. The
  // hidden item must not be remembered earlier, or its alert would be lost when it falls due.
  item["evidence"] = {{"morningDiscussion", {{"unread", true}, {"followUpAt", driven.utc_base + 60'000}}}};
  snapshot({{"settings", {{"enabled", true}}}, {"waitingForYou", {item}}});
  pass();  // at 0 s
  EXPECT_TRUE(alerts.empty());
  EXPECT_TRUE(memory.alerted_approval_ids.empty());
  pass();  // at 30 s
  pass();  // at 60 s
  EXPECT_EQ(alerted_ids(), (std::vector<std::string>{"m"}));
}

TEST_F(AutoOps, RunnableRule) {
  struct Case {
    Json item;
    std::string mode;
    bool runnable;
  };
  // Approval is a non-null `approvedAt`; a null one and a missing one both count as not approved.
  const Json approved = {{"actionClass", "publish"}, {"approvedAt", 1}};
  const Json unapproved = {{"actionClass", "publish"}, {"approvedAt", nullptr}};
  // A missing or non-text class runs even under an unknown mode. An internal draft needs "draft"
  // or "governed". Publishing needs both "governed" and approval, and the mode is compared with
  // its case, so "Governed" does not pass.
  const Case cases[] = {
      {Json::object(), "observe", true},
      {{{"actionClass", 5}}, "anything", true},
      {{{"actionClass", "observe"}}, "draft", true},
      {{{"actionClass", "internal_draft"}}, "governed", true},
      {{{"actionClass", "internal_draft"}}, "draft", true},
      {{{"actionClass", "internal_draft"}}, "observe", false},
      {approved, "governed", true},
      {unapproved, "governed", false},
      {{{"actionClass", "publish"}}, "governed", false},
      {approved, "draft", false},
      {approved, "observe", false},
      {approved, "Governed", false},
  };
  for (const auto& c : cases) EXPECT_EQ(auto_ops_item_runnable(c.item, c.mode), c.runnable) << c.item << " " << c.mode;
}

TEST_F(AutoOps, WorkerGate) {
  struct Case {
    Json settings;
    Json state;
    int working;
    bool cycle;
  };
  // The limit is 1 when `maxConcurrency` is missing, and 0 or a negative number is raised to 1:
  // with 0, an idle queue gets a cycle but one working item blocks it. With 2, one working item
  // leaves room for another.
  const Case cases[] = {
      {{{"enabled", true}}, "ready", 0, true},
      {{{"enabled", false}}, "ready", 0, false},
      {{{"enabled", true}}, "Ready", 0, false},
      {{{"enabled", true}}, nullptr, 0, false},
      {{{"enabled", true}}, "ready", 1, false},
      {{{"enabled", true}, {"maxConcurrency", 0}}, "ready", 1, false},
      {{{"enabled", true}, {"maxConcurrency", 0}}, "ready", 0, true},
      {{{"enabled", true}, {"maxConcurrency", 2}}, "ready", 1, true},
      {{{"enabled", true}, {"maxConcurrency", -3}}, "ready", 1, false},
  };
  for (const auto& c : cases) {
    driven.calls.clear();
    // The queued item has no action class, so it is runnable in any row and only the gate decides.
    Json snap = {{"settings", c.settings}, {"next", {{{"id", "n1"}}}}, {"workingNow", Json::array()}};
    // A null state in the table means the key is left out of the snapshot.
    if (!c.state.is_null()) snap["systemState"] = c.state;
    for (int i = 0; i < c.working; ++i) snap["workingNow"].push_back(i);
    snapshot(snap);
    pass();
    EXPECT_EQ(cycles(), c.cycle ? 1u : 0u) << snap;
  }
}

// "q1" is passed over for want of approval, "q2" is announced, and "q3" is not reached although it
// could run. Peer events come first, from progress and then dialogue: the empty and missing ids
// are dropped, and the second "e1" is dropped so that "hi" stands. The whole progress and dialogue
// objects follow with their lists unfiltered.
TEST_F(AutoOps, TheFirstRunnableItemIsAnnouncedAndItsCycleEventsFollowInOrder) {
  driven.replies["continuous-ops-worker-cycle"] = {Json{
      {"success", true},
      {"data",
       {{"progress", {{"step", 1}, {"peerDialogueEvents", {{{"eventId", "e1"}, {"text", "hi"}}, {{"eventId", ""}}, {{"x", 1}}}}}},
        {"dialogue", {{"peerDialogueEvents", {{{"eventId", "e1"}, {"text", "again"}}, {{"eventId", "e2"}}}}}}}}}.dump()};
  snapshot({{"settings", {{"enabled", true}, {"mode", "governed"}}},
            {"systemState", "ready"},
            {"next",
             {{{"id", "q1"}, {"actionClass", "publish"}, {"title", "Not approved"}},
              {{"id", "q2"}, {"actionClass", "publish"}, {"approvedAt", 5}, {"assignedAgentName", "Ava"},
               {"title", "Post the launch"}, {"businessId", "shop"}},
              {{"id", "q3"}, {"assignedAgentName", "Bo"}, {"title", "Later"}}}}});
  pass();
  std::vector<std::string> seen;
  for (const auto& e : app.events()) seen.push_back(e.name + " " + e.payload);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(continuous-ops-assignment {"agentName":"Ava","assignment":"Post the launch","businessId":"shop","collaboratorName":null,"sessionId":"continuous-ops-q2"})",
                      R"(continuous-ops-peer-dialogue {"eventId":"e1","text":"hi"})",
                      R"(continuous-ops-peer-dialogue {"eventId":"e2"})",
                      R"(continuous-ops-progress {"peerDialogueEvents":[{"eventId":"e1","text":"hi"},{"eventId":""},{"x":1}],"step":1})",
                      R"(continuous-ops-dialogue {"peerDialogueEvents":[{"eventId":"e1","text":"again"},{"eventId":"e2"}]})",
                  }));
  // The same ids in the next cycle's reply are sent again.
  app.clear_events();
  pass();
  // Two rather than three: "e1" is still sent once per reply, though nothing is remembered from
  // the reply before.
  EXPECT_EQ(app.payloads("continuous-ops-peer-dialogue").size(), 2u);
}

TEST_F(AutoOps, ARunnableItemWithoutAnAgentStillRunsACycle) {
  // One reply per pass, in order: a failure without a message is logged as "unknown", a failed
  // call with its own error, and an unreadable reply adds no line, so the expected log ends with
  // the bare tick error.
  driven.replies["continuous-ops-worker-cycle"] = {std::string(R"({"success":false})"),
                                                   fail("worker gone"), std::string("garbage")};
  // Without an agent name there is no assignment event, but the cycle runs. The three cycles are
  // 30 s apart, so the one-minute spacing of planning does not hold back queued work.
  snapshot({{"settings", {{"enabled", true}}}, {"systemState", "ready"}, {"next", {{{"id", "q"}, {"title", "T"}}}}});
  pass();
  pass();
  pass();
  EXPECT_EQ(cycles(), 3u);
  EXPECT_TRUE(app.events().empty());
  const std::string tick = "[continuous-ops] Supervisor tick error: tick failed";
  EXPECT_EQ(driven.log, (std::vector<std::string>{tick, "[continuous-ops] Worker cycle error: unknown", tick,
                                                   "[continuous-ops] Worker cycle error: worker gone", tick}));
}

TEST_F(AutoOps, PlanningRunsAtMostOnceAMinute) {
  const Json ready = {{"settings", {{"enabled", true}}}, {"systemState", "ready"}};
  // `update` replaces whole top-level values, so a case that passes `settings` must repeat
  // `enabled`.
  auto with = [&](Json extra) {
    Json s = ready;
    s.update(extra);
    return s;
  };
  snapshot(with({{"briefing", {{"activeObjectiveCount", 2}}}}));
  for (int i = 0; i < 5; ++i) pass();  // 0, 30, 60, 90, 120 s
  // With nothing queued, active objectives alone start a cycle. The passes at 30 s and 90 s are
  // too early, and exactly 60 s since the last cycle is enough.
  EXPECT_EQ(driven.call_times("continuous-ops-worker-cycle"), (std::vector<long long>{0, 60'000, 120'000}));

  struct Case {
    std::string name;
    Json snapshot;
  };
  // A count given as text is taken as none. In the last case the queued item cannot run in
  // "draft", yet its presence keeps planning from starting.
  const Case none[] = {
      {"no objectives", with({{"briefing", {{"activeObjectiveCount", 0}}}})},
      {"objectives not a count", with({{"briefing", {{"activeObjectiveCount", "2"}}}})},
      {"planning already", with({{"briefing", {{"activeObjectiveCount", 2}, {"planningActive", true}}}})},
      {"queued but not runnable",
       with({{"settings", {{"enabled", true}, {"mode", "draft"}}},
             {"briefing", {{"activeObjectiveCount", 2}}},
             {"next", {{{"id", "q"}, {"actionClass", "publish"}}}}})},
  };
  for (const auto& c : none) {
    driven.calls.clear();
    // Moves well past the one-minute spacing, so that a count of 0 comes from the snapshot and not
    // from the cycle at 120 s being too recent.
    driven.elapsed += 120s;
    snapshot(c.snapshot);
    pass();
    EXPECT_EQ(cycles(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace korv::scheduling
