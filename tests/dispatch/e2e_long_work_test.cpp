// Long work through the real window: a turn of an agent, any Node method, a
// spoken text, each held by its stand-in, holds the order only until it has
// started. The screens beside it answer as fast as they do alone, and a quit
// lets go of it at once, landing the saves sent beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/e2e_beside.hpp"
#include "support/e2e_test.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/wait_until.hpp"

namespace korv::e2e_long_work {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A call the page sends without waiting, under a name of its own.
struct Sent {
  std::string name;
  std::string command;
  Json args = Json::object();
};

// Every call sent through send() pushes {name, ms (from its sending), value
// or error} to window.__long.log as it answers.
const std::string kSendJs =
    "window.__long = window.__long || {log: []};"
    "window.__longSend = (name, command, args) => { const t0 = performance.now();"
    "  return window.__KORV__.invoke(command, args).then(v => ({value: v}), e => ({error: String(e)}))"
    "  .then(r => { r.name = name; r.ms = performance.now() - t0;"
    "    if (JSON.stringify(r.value || '').length > 4096) r.value = 'long';"
    "    window.__long.log.push(r); return r; }); };";

Status send(test::E2eApp& app, const std::vector<Sent>& calls) {
  std::string js = kSendJs;
  for (const auto& c : calls)
    js += "window.__longSend(" + Json(c.name).dump() + ", " + Json(c.command).dump() + ", " + c.args.dump() + ");";
  auto sent = app.eval(js + "return null;");
  if (!sent) return fail(sent.error());
  return {};
}

// The log once every one of `names` has answered, by name.
Result<std::map<std::string, Json>> answered(test::E2eApp& app, const std::vector<std::string>& names,
                                             std::chrono::milliseconds timeout = 30s) {
  auto log = app.eval("const names = " + Json(names).dump() + ";"
                      "while (!names.every(n => window.__long.log.some(r => r.name === n)))"
                      "  await new Promise(r => setTimeout(r, 10));"
                      "return window.__long.log;",
                      timeout);
  if (!log) return fail(log.error());
  std::map<std::string, Json> by_name;
  for (const auto& r : *log) by_name[r["name"].get<std::string>()] = r;
  return by_name;
}

std::vector<std::string> names_of(const std::vector<Sent>& calls) {
  std::vector<std::string> names;
  for (const auto& c : calls) names.push_back(c.name);
  return names;
}

// What each call of a batch takes with nothing held, the second time (the
// first pays for a first call); `batch` makes the batch anew each time.
Result<std::map<std::string, double>> alone_times(test::E2eApp& app, const std::function<std::vector<Sent>()>& batch) {
  std::map<std::string, double> alone;
  for (int i = 0; i < 2; ++i) {
    const auto calls = batch();
    if (auto sent = send(app, calls); !sent) return fail(sent.error());
    auto done = answered(app, names_of(calls), 60s);
    if (!done) return fail(done.error());
    for (const auto& [name, r] : *done) {
      if (!r.contains("value")) return fail("{} failed alone: {}", name, r.dump());
      alone[name] = r["ms"].get<double>();
    }
    if (auto cleared = app.eval("window.__long = {log: []}; return null;"); !cleared) return fail(cleared.error());
  }
  return alone;
}

class LongWorkE2e : public test::E2eTest {
 protected:
  test::TempDir home{"korv-long-work"};
  fs::path work() const { return home / "work"; }
};

// Each row: long work held by its stand-in. Beside it the file browser's
// listing and read, the chats (the held turn's own topic too), the settings,
// the PIN, the businesses and a file save each answer within 200 ms more
// than it takes alone on this machine now, while the held body still runs.
TEST_F(LongWorkE2e, BesideLongWorkUnderWayTheScreensAnswerAtOnce) {
  test::NodeStandIn node;
  const fs::path go = home / "go", voice_go = home / "voice-go", voice_calls = home / "tts-calls.txt";
  for (const char* method : {"send-agent-message-stream", "send-agent-message", "held-method"})
    node.script(method, {{"wait_for_file", go.string()}});
  // The speech generator, held until voice_go exists.
  fs::create_directories(node.resource_dir() / "bundled-python");
  fs::copy_file(fs::path(KORV_TEST_SUPPORT_DIR) / "tts_stand_in" / "python3",
                node.resource_dir() / "bundled-python" / "python3");
  test::write_file(home / "speech.mp3", "not really sound");
  fs::create_directories(work());
  test::write_file(work() / "small.txt", "a small text");
  test::E2eApp app({.home = home.path(),
                    .env = {{"KORV_TTS_MODE", "wait"},
                            {"KORV_TTS_GO", voice_go.string()},
                            {"KORV_TTS_FIXTURE", (home / "speech.mp3").string()},
                            {"KORV_TTS_RECORD", voice_calls.string()}},
                    .resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();
  ASSERT_TRUE(app.invoke("set_pin", {{"pin", "1357"}}, 60s));

  const Json topic = {{"projectId", "p1"}, {"topicId", "t1"}};
  int round = 0;
  const auto beside = [&] {
    ++round;
    return std::vector<Sent>{
        {"listing", "fs_list_dir", {{"path", work().string()}}},
        {"a read", "fs_read_text_file", {{"path", (work() / "small.txt").string()}}},
        {"topics", "list_topics", {{"projectId", "p1"}}},
        {"history", "get_history", topic},
        {"settings", "get_config"},
        {"a settings save", "save_config", {{"config", {{"aiName", fmt::format("Quay {}", round)}}}}},
        {"a PIN", "set_pin", {{"pin", "2468"}}},
        {"has a PIN", "has_pin"},
        {"businesses", "list_businesses"},
        {"a new business", "create_business", {{"name", fmt::format("Harbour {}", round)}}},
        {"a file save", "fs_write_text_file",
         {{"path", (work() / fmt::format("saved-{}.txt", round)).string()}, {"content", "saved"}}},
    };
  };
  auto measured = alone_times(app, beside);
  ASSERT_TRUE(measured) << measured.error();
  auto& alone = *measured;

  struct Row {
    const char* what;
    Sent held;
    std::function<bool()> running;
    std::function<void()> release;
  };
  const auto turn = [&](const char* command) {
    Json args = topic;
    args["message"] = "hello";
    args["workingDirectory"] = work().string();
    return Sent{"held", command, args};
  };
  const std::vector<Row> rows = {
      {"a streamed agent turn", turn("send_agent_message_stream"),
       [&] { return !node.records_for("send-agent-message-stream").empty(); }, [&] { test::write_file(go, ""); }},
      {"an agent turn", turn("send_agent_message"), [&] { return !node.records_for("send-agent-message").empty(); },
       [&] { test::write_file(go, ""); }},
      {"any Node method", {"held", "invoke_api", {{"args", {"held-method"}}}},
       [&] { return !node.records_for("held-method").empty(); }, [&] { test::write_file(go, ""); }},
      {"the support desk's speech", {"held", "support_desk_speech", {{"text", "Welcome back"}}},
       [&] { return fs::exists(voice_calls) && !test::read_file(voice_calls).empty(); },
       [&] { test::write_file(voice_go, ""); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(go);
    fs::remove(voice_go);
    fs::remove(voice_calls);
    ASSERT_TRUE(app.eval("window.__long = {log: []}; return null;"));
    ASSERT_TRUE(send(app, {row.held}));
    ASSERT_TRUE(test::wait_until(row.running)) << "the held body never started\n" << app.stderr_text();
    const auto calls = beside();
    ASSERT_TRUE(send(app, calls));
    auto early = answered(app, names_of(calls), 60s);
    ASSERT_TRUE(early) << early.error();
    EXPECT_FALSE(early->contains("held")) << "the held body ended before the others could be seen beside it";
    for (const auto& [name, r] : *early) {
      if (name == "held") continue;
      EXPECT_TRUE(r.contains("value")) << name << ": " << r.dump();
      EXPECT_LT(r["ms"].get<double>(), 200 + 2 * alone[name])
          << name << " waited for the held body (alone it took " << alone[name] << " ms)";
    }
    row.release();
    auto done = answered(app, {"held"}, 120s);
    ASSERT_TRUE(done) << done.error();
  }
}

// A reply held by the Node program, and Node calls sent behind it (any
// method, a topics list, a read of the persistent worker): the saves and
// reads sent next answer within 200 ms more than alone, and the calls sent
// behind the reply get their answers. (A short call held by its child, a
// worker's read among them, holds the secrets until it answers, so that a
// key saved after it was sent never reaches its child: the order's tests
// hold that.)
TEST_F(LongWorkE2e, BehindAHeldReplyTheSavesSentNextAnswerAtOnce) {
  test::NodeStandIn node;
  const fs::path go = home / "go";
  node.script("send-message", {{"wait_for_file", go.string()}});
  test::E2eApp app({.home = home.path(), .resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();
  ASSERT_TRUE(app.invoke("set_pin", {{"pin", "1357"}}, 60s));
  int round = 0;
  const auto next = [&] {
    ++round;
    return std::vector<Sent>{
        {"a settings save", "save_config", {{"config", {{"aiName", fmt::format("Quay {}", round)}}}}},
        {"a provider key", "save_provider_key",
         {{"provider", "long-work-" + std::to_string(::getpid())}, {"key", fmt::format("sk-{}", round)}}},
        {"wallets", "save_wallets", {{"wallets", Json::array()}}},
        {"a PIN", "set_pin", {{"pin", "2468"}}},
        {"settings", "get_config"},
        {"has a PIN", "has_pin"},
    };
  };
  auto measured = alone_times(app, next);
  ASSERT_TRUE(measured) << measured.error();
  auto& alone = *measured;

  struct Row {
    const char* what;
    Sent held;
    const char* method;  // the held Node method
    std::vector<Sent> queued;
    // The queued calls answer beside the held one (long work holds
    // nothing): the saves are sent once they have, so that their children
    // do not share the cores with them.
    bool queued_answer_first;
  };
  const std::vector<Row> rows = {
      {"a reply, then any Node method and a topics list",
       {"held", "send_message", {{"projectId", "p1"}, {"topicId", "t1"}, {"message", "hello"}}},
       "send-message",
       {{"queued api", "invoke_api", {{"args", {"quick-method"}}}},
        {"queued topics", "list_topics", {{"projectId", "p1"}}},
        {"queued worker read", "settings_kv_get", {{"key", "theme"}}}},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(go);
    ASSERT_TRUE(app.eval("window.__long = {log: []}; return null;"));
    ASSERT_TRUE(send(app, {row.held}));
    ASSERT_FALSE(node.wait_for_records(row.method, 1).empty()) << "the held call never reached the Node program";
    ASSERT_TRUE(send(app, row.queued));
    if (row.queued_answer_first) {
      auto queued = answered(app, names_of(row.queued), 60s);
      ASSERT_TRUE(queued) << "the calls queued behind the held one waited for it: " << queued.error();
    } else {
      ASSERT_TRUE(test::alone_ms(app));  // they have reached the program
    }
    const auto calls = next();
    ASSERT_TRUE(send(app, calls));
    auto early = answered(app, names_of(calls), 60s);
    ASSERT_TRUE(early) << early.error();
    EXPECT_FALSE(early->contains("held")) << "the held call ended before the others could be seen beside it";
    for (const auto& c : calls) {
      const Json& r = early->at(c.name);
      EXPECT_TRUE(r.contains("value")) << c.name << ": " << r.dump();
      EXPECT_LT(r["ms"].get<double>(), 200 + 2 * alone[c.name])
          << c.name << " waited for the held call (alone it took " << alone[c.name] << " ms)";
    }
    test::write_file(go, "");
    std::vector<std::string> all = names_of(row.queued);
    all.push_back("held");
    auto done = answered(app, all, 120s);
    ASSERT_TRUE(done) << done.error();
    for (const auto& name : all) EXPECT_TRUE(done->at(name).contains("value")) << name << ": " << done->at(name).dump();
  }
}

// The ways out a user takes here.
enum class Road { Sigterm, WindowClosed, Exit };
const char* road_name(Road r) {
  switch (r) {
    case Road::Sigterm: return "SIGTERM";
    case Road::WindowClosed: return "the window's close";
    case Road::Exit: return "the page's exit";
  }
  return "";
}

// A quit beside an agent turn the Node program holds (streamed or not), or
// beside a turn that waits behind a reply of its topic, with six large
// saves: the program is gone within two seconds more than the saves take
// alone, every save whole, no call named as unanswered at the bound, and
// the waiting turn's child never starts.
TEST_F(LongWorkE2e, AQuitLetsGoOfAnAgentTurnAndLandsTheSavesBesideIt) {
  struct Case {
    const char* what;
    std::vector<Sent> held;
    const char* held_method;     // reached before the quit
    const char* never_started;   // a method that must never be called, or null
  };
  const Json topic = {{"projectId", "p1"}, {"topicId", "t1"}};
  const auto turn = [&](const char* command) {
    Json args = topic;
    args["message"] = "hello";
    args["workingDirectory"] = "";
    return Sent{"turn", command, args};
  };
  Json reply_args = topic;
  reply_args["message"] = "hi";
  const std::vector<Case> cases = {
      {"a streamed turn", {turn("send_agent_message_stream")}, "send-agent-message-stream", nullptr},
      {"an agent turn", {turn("send_agent_message")}, "send-agent-message", nullptr},
      {"a streamed turn waiting behind a reply",
       {{"reply", "send_message", reply_args}, turn("send_agent_message_stream")},
       "send-message",
       "send-agent-message-stream"},
  };
  for (const auto& c : cases) {
    for (Road road : {Road::Sigterm, Road::WindowClosed, Road::Exit}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.what, road_name(road)));
      test::TempDir own_home{"korv-long-quit"};
      test::NodeStandIn node;
      for (const char* method : {"send-agent-message-stream", "send-agent-message", "send-message"})
        node.script(method, {{"wait_for_file", (own_home / "never").string()}});
      test::E2eApp app({.home = own_home.path(), .resource_dir = node.resource_dir()});
      ASSERT_TRUE(app.started()) << app.started().error();
      const fs::path work = own_home / "work";
      fs::create_directories(work);
      std::vector<std::pair<fs::path, std::string>> files;
      const auto saves = [&](const std::string& tag) {
        std::vector<Sent> calls;
        files.clear();
        for (int i = 0; i < 6; ++i) {
          files.emplace_back(work / fmt::format("{}large-{}.txt", tag, i),
                             std::string(1'900'000, static_cast<char>('a' + i)));
          calls.push_back({fmt::format("{}file {}", tag, i), "fs_write_text_file",
                           {{"path", files.back().first.string()}, {"content", files.back().second}}});
        }
        return calls;
      };
      // What the saves take alone on this machine now.
      const auto warm = saves("warm-");
      const auto warm_started = std::chrono::steady_clock::now();
      ASSERT_TRUE(send(app, warm));
      ASSERT_TRUE(answered(app, names_of(warm), 60s));
      const auto warm_took = std::chrono::steady_clock::now() - warm_started;

      ASSERT_TRUE(send(app, c.held));
      ASSERT_FALSE(node.wait_for_records(c.held_method, 1).empty()) << "the held call never reached the Node program";
      ASSERT_TRUE(send(app, saves("")));
      // Every call has reached the program.
      ASSERT_TRUE(test::alone_ms(app));
      const std::vector<int> children = test::node_pids(node, c.held_method);

      const auto asked = std::chrono::steady_clock::now();
      std::optional<int> code;
      switch (road) {
        case Road::Sigterm: ::kill(app.pid(), SIGTERM); break;
        case Road::WindowClosed: ASSERT_TRUE(app.close_main_window()); break;
        case Road::Exit:
          (void)app.eval("window.__KORV__.invoke('plugin:process|exit', {code: 7}); return null;", 3s);
          break;
      }
      code = app.wait_exit(40s);
      ASSERT_TRUE(code) << "still running 40 s after the quit";
      const auto took = std::chrono::steady_clock::now() - asked;
      EXPECT_LT(took, 2s + 2 * warm_took) << "the road out waited "
                                          << std::chrono::duration<double>(took).count()
                                          << " s for a turn no page will read (the saves alone took "
                                          << std::chrono::duration<double>(warm_took).count() << " s)\n"
                                          << app.stderr_text();
      EXPECT_EQ(app.stderr_text().find("calls still unanswered"), std::string::npos) << app.stderr_text();
      for (const auto& [path, content] : files) EXPECT_TRUE(test::read_file(path) == content) << path << " is not whole";
      for (int pid : children) EXPECT_TRUE(test::wait_until_dead(pid, 10s)) << "the held child outlived the quit";
      if (c.never_started) {
        EXPECT_TRUE(node.records_for(c.never_started).empty()) << "the waiting turn's child started";
      }
    }
  }
}

}  // namespace
}  // namespace korv::e2e_long_work
