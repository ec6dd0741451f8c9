// A call waits only for the calls sent before it that touch what it touches,
// seen through the real window: beside a body that is held (a Node call, a
// large listing, a voice preview, a save behind another copy's lock) the
// calls that share nothing with it answer at once, and those that share wait
// for it and see what it did. And the road out waits only for what writes:
// a save queued behind a chat reply that is still waiting lands on every road
// out, and the program is gone a few seconds later.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "data/data_folder.hpp"
#include "support/e2e_beside.hpp"
#include "support/e2e_test.hpp"
#include "support/many_names.hpp"
#include "support/other_copys_lock.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/wait_until.hpp"

namespace korv::e2e_touch_order {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A call the page sends without waiting, under a name of its own in the log.
struct Sent {
  std::string name;
  std::string command;
  Json args = Json::object();
};

// The page's log: every call sent through send_all() pushes its answer to
// window.__touch.log as it arrives ({name, value} or {name, error}), so the
// log's order is the order of the answers. An answer longer than a page of
// text keeps only its size, and "found": which of `markers` its text holds.
const std::string kLogJs =
    "window.__touch = window.__touch || {log: []};"
    "window.__touchSend = (name, command, args, markers) => window.__KORV__.invoke(command, args)"
    "  .then(v => ({value: v}), e => ({error: String(e)}))"
    "  .then(r => {"
    "    const text = JSON.stringify(r.value === undefined ? r.error : r.value) || '';"
    "    r.found = markers.filter(m => text.includes(m));"
    "    if (text.length > 4096) r.value = {answerBytes: text.length};"
    "    r.name = name; r.at = Math.round(performance.now()); window.__touch.log.push(r); return r; });";

Status send_all(test::E2eApp& app, const std::vector<Sent>& calls, const std::vector<std::string>& markers = {}) {
  std::string js = kLogJs;
  for (const auto& c : calls)
    js += "window.__touchSend(" + Json(c.name).dump() + ", " + Json(c.command).dump() + ", " + c.args.dump() + ", " +
          Json(markers).dump() + ");";
  auto sent = app.eval(js + "return null;");
  if (!sent) return fail(sent.error());
  return {};
}

// The log once every one of `names` has answered (or why not).
Result<Json> log_once_answered(test::E2eApp& app, const std::vector<std::string>& names,
                               std::chrono::milliseconds timeout) {
  return app.eval("const names = " + Json(names).dump() + ";"
                  "while (!names.every(n => window.__touch.log.some(r => r.name === n)))"
                  "  await new Promise(r => setTimeout(r, 20));"
                  "return window.__touch.log;",
                  timeout);
}

// Where `name` answered in the log; -1 when it has not.
int place_in(const Json& log, const std::string& name) {
  for (std::size_t i = 0; i < log.size(); ++i)
    if (log[i]["name"] == name) return static_cast<int>(i);
  return -1;
}

const Json& entry_of(const Json& log, const std::string& name) {
  static const Json none;
  const int i = place_in(log, name);
  return i < 0 ? none : log[static_cast<std::size_t>(i)];
}

class TouchOrderE2e : public test::E2eTest {
 protected:
  test::TempDir home{"korv-touch-order"};
  fs::path work() const { return home / "work"; }
};

// Each row: a body held (until `release`, or for as long as it takes), then,
// sent without waiting, calls that share nothing with it and calls that do.
// The first answer while it still runs; the others after it, with what it did.
TEST_F(TouchOrderE2e, ACallWaitsOnlyForAHeldBodyItSharesAStoreWith) {
  test::NodeStandIn node;
  const fs::path projects_go = home / "projects-go", voice_go = home / "voice-go";
  const fs::path voice_calls = home / "tts-calls.txt";
  node.script("list-projects", {{"wait_for_file", projects_go.string()},
                                {"reply", {{"success", true}, {"data", Json::array()}}}});
  node.script("send-message", {{"reply", {{"success", true}, {"data", {{"response", "after the projects"}}}}}});
  const fs::path feed_go = home / "feed-go";
  node.script("news-fetch-rss", {{"wait_for_file", feed_go.string()},
                                 {"reply", {{"success", true}, {"data", Json::array()}}}});
  // The speech generator of the voice preview, held until voice_go exists.
  fs::create_directories(node.resource_dir() / "bundled-python");
  fs::copy_file(fs::path(KORV_TEST_SUPPORT_DIR) / "tts_stand_in" / "python3",
                node.resource_dir() / "bundled-python" / "python3");
  test::write_file(home / "speech.mp3", "not really sound");

  // A folder of 200,000 entries, in the run's own temp folder.
  const fs::path many = home / "many";
  test::many_names(many, 200'000);
  fs::create_directories(work() / "elsewhere");
  test::write_file(work() / "small.txt", "a small text");
  const fs::path in_place = work() / "in-place.txt";
  test::write_file(in_place, "before the save");
  fs::create_hard_link(in_place, work() / "in-place.second-name");

  test::E2eApp app({.home = home.path(),
                    .env = {{"KORV_TTS_MODE", "wait"},
                            {"KORV_TTS_GO", voice_go.string()},
                            {"KORV_TTS_FIXTURE", (home / "speech.mp3").string()},
                            {"KORV_TTS_RECORD", voice_calls.string()}},
                    .resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();
  ASSERT_TRUE(app.invoke("set_pin", {{"pin", "1357"}}, 60s));
  ASSERT_TRUE(app.invoke("save_config", {{"config", {{"cdpApiKeyName", "key-before"}}}}, 60s));

  const Sent has_pin{"has_pin", "has_pin"}, businesses{"list_businesses", "list_businesses"},
      images{"image settings", "get_image_provider_settings"},
      small_read{"a small read", "fs_read_text_file", {{"path", (work() / "small.txt").string()}}};
  std::unique_ptr<test::OtherCopysLock> lock;

  struct Row {
    const char* what;
    Sent held;
    std::function<void()> prepare;  // before the held body is sent; may be nothing
    std::function<bool()> running;  // the held body is under way
    std::function<void()> release;  // lets it end; nothing when it ends by itself
    std::vector<Sent> free, sharing;
    std::vector<std::string> markers;  // looked for in each answer
    std::function<void(const Json& log)> check;
    // A held answer past the streamed size reaches the page after the small
    // answers behind it, however the bodies ran: there what it changed shows
    // the order.
    bool answers_reach_the_page_in_order = true;
  };
  const std::string new_in_many = "zz-saved-behind-the-listing.txt";
  const std::vector<Row> rows = {
      {"a Node call held by the Node program",
       {"held", "list_projects"},
       nullptr,
       [&] { return !node.records_for("list-projects").empty(); },
       [&] { test::write_file(projects_go, ""); },
       {has_pin, businesses, images, small_read},
       {{"a reply, which changes the chats", "send_message",
         {{"projectId", "p1"}, {"topicId", "t1"}, {"message", "hello"}}}},
       {},
       [](const Json& log) {
         EXPECT_EQ(entry_of(log, "held")["value"], Json::array()) << log.dump();
         EXPECT_EQ(entry_of(log, "a reply, which changes the chats")["value"], "after the projects") << log.dump();
       }},
      {"a listing of 200,000 entries",
       {"held", "fs_list_dir", {{"path", many.string()}}},
       nullptr,
       [] { return true; },
       nullptr,
       {has_pin, businesses, images, small_read},
       {{"a save into the listed folder", "fs_write_text_file",
         {{"path", (many / new_in_many).string()}, {"content", "saved"}}}},
       {new_in_many},
       [&](const Json& log) {
         const Json& listed = entry_of(log, "held");
         EXPECT_GT(listed["value"].value("answerBytes", 0), 200'000) << listed.dump();
         EXPECT_EQ(listed["found"], Json::array()) << "the listing saw a save sent after it";
         EXPECT_TRUE(entry_of(log, "a save into the listed folder").contains("value")) << log.dump();
         EXPECT_EQ(test::read_file(many / new_in_many), "saved");
       },
       false},
      // Long work: once its child has the text, it holds nothing back.
      {"a voice preview held in its speech generator",
       {"held", "preview_voice", {{"voiceId", "en-US-AriaNeural"}, {"text", "Preview"}}},
       nullptr,
       [&] { return fs::exists(voice_calls) && !test::read_file(voice_calls).empty(); },
       [&] { test::write_file(voice_go, ""); },
       {has_pin, businesses, images, small_read, {"settings", "get_config"},
        {"a settings save", "save_config", {{"config", {{"aiName", "Quay"}}}}},
        {"a push-to-talk switch, which changes the voice", "set_ptt_mode", {{"enabled", true}}}},
       {},
       {},
       [&](const Json& log) {
         EXPECT_EQ(entry_of(log, "held")["value"], "Preview played") << log.dump();
         EXPECT_TRUE(entry_of(log, "a push-to-talk switch, which changes the voice").contains("value")) << log.dump();
         EXPECT_NE(test::read_file(home / ".korv" / "config.json").find("\"Quay\""), std::string::npos);
       }},
      {"a save of a user's file that waits for another copy's lock",
       {"held", "fs_write_text_file", {{"path", in_place.string()}, {"content", "the saved text"}}},
       [&] { lock = std::make_unique<test::OtherCopysLock>(home.path(), in_place); },
       [&] { return lock && lock->held(); },
       [&] { lock->release(); },
       // Files of other places do not wait for it.
       {has_pin, businesses, images, small_read,
        {"a save of an unrelated file", "fs_write_text_file",
         {{"path", (work() / "elsewhere" / "unrelated.txt").string()}, {"content", "saved beside"}}}},
       {{"a read of the file being saved", "fs_read_text_file", {{"path", in_place.string()}}},
        {"its folder", "fs_list_dir", {{"path", work().string()}}}},
       {"in-place.txt"},
       [&](const Json& log) {
         EXPECT_TRUE(entry_of(log, "held").contains("value")) << log.dump();
         EXPECT_EQ(test::read_file(work() / "elsewhere" / "unrelated.txt"), "saved beside");
         EXPECT_EQ(entry_of(log, "a read of the file being saved")["value"], "the saved text") << log.dump();
         EXPECT_EQ(entry_of(log, "its folder")["found"], Json::array({"in-place.txt"})) << log.dump();
       }},
      // Its child has taken its environment: the saves of what that was
      // built from go on while it runs, and it keeps what it was given; but
      // for the secret store, which its child may ask the credential service
      // for until it answers.
      {"a Node call whose child has started",
       {"held", "news_fetch_rss", {{"url", "https://news.example.com/feed.xml"}}},
       nullptr,
       [&] { return !node.records_for("news-fetch-rss").empty(); },
       [&] { test::write_file(feed_go, ""); },
       {has_pin, businesses, images, small_read,
        {"the settings", "get_config"},
        {"a PIN", "set_pin", {{"pin", "2468"}}},
        {"wallets", "save_wallets", {{"wallets", Json::array({{{"id", "w-beside"}}})}}},
        {"a business", "create_business", {{"name", "Beside the feed"}}},
        {"a skill", "save_skill", {{"name", "beside-the-feed"}, {"content", "# beside"}}},
        {"a file save", "fs_write_text_file",
         {{"path", (work() / "elsewhere" / "beside-the-feed.txt").string()}, {"content", "saved"}}}},
       {{"a settings save", "save_config",
         {{"config", {{"aiName", "Beside the feed"}, {"cdpApiKeyName", "key-after"}}}}},
        {"a provider key", "save_provider_key", {{"provider", "openai"}, {"key", "sk-beside"}}}},
       {},
       [&](const Json& log) {
         EXPECT_EQ(entry_of(log, "held")["value"], Json::array()) << log.dump();
         const auto records = node.records_for("news-fetch-rss");
         ASSERT_FALSE(records.empty());
         EXPECT_EQ(records.front()["env"].value("CDP_API_KEY_NAME", ""), "key-before")
             << "the held child's environment: " << records.front()["env"].dump();
         EXPECT_NE(test::read_file(home / ".korv" / "config.json").find("Beside the feed"), std::string::npos);
       }},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(app.eval("window.__touch = {log: []}; return null;"));
    if (row.prepare) row.prepare();
    ASSERT_TRUE(send_all(app, {row.held}, row.markers));
    ASSERT_TRUE(test::wait_until(row.running)) << "the held body never started: " << app.eval("return window.__touch.log;")->dump() << app.stderr_text();
    std::vector<Sent> later = row.free;
    later.insert(later.end(), row.sharing.begin(), row.sharing.end());
    ASSERT_TRUE(send_all(app, later, row.markers));

    std::vector<std::string> free_names;
    for (const auto& c : row.free) free_names.push_back(c.name);
    auto early = log_once_answered(app, free_names, 20s);
    ASSERT_TRUE(early) << "the calls that share nothing with the held body did not answer: " << early.error();
    EXPECT_EQ(place_in(*early, "held"), -1) << "the held body ended before the others could be seen beside it";
    for (const auto& c : row.sharing) EXPECT_EQ(place_in(*early, c.name), -1) << c.name << " did not wait";
    for (const auto& c : row.free) EXPECT_TRUE(entry_of(*early, c.name).contains("value")) << early->dump();
    EXPECT_EQ(entry_of(*early, has_pin.name)["value"], true);
    EXPECT_NE(entry_of(*early, businesses.name)["value"].dump().find("default"), std::string::npos);
    if (place_in(*early, small_read.name) >= 0) {
      EXPECT_EQ(entry_of(*early, small_read.name)["value"], "a small text");
    }

    // Before letting go, time enough for a call that wrongly went on beside
    // the held body to answer (it ends the wait at once).
    std::vector<std::string> sharing_names;
    for (const auto& c : row.sharing) sharing_names.push_back(c.name);
    ASSERT_TRUE(app.eval("const names = " + Json(sharing_names).dump() + ", t = performance.now();"
                         "while (performance.now() - t < 1500 && !names.some(n => window.__touch.log.some(r => r.name === n)))"
                         "  await new Promise(r => setTimeout(r, 20));"
                         "return null;"));
    if (row.release) row.release();
    std::vector<std::string> all = {row.held.name};
    for (const auto& c : row.sharing) all.push_back(c.name);
    auto done = log_once_answered(app, all, 120s);
    ASSERT_TRUE(done) << done.error();
    if (row.answers_reach_the_page_in_order) {
      for (const auto& c : row.sharing)
        EXPECT_GT(place_in(*done, c.name), place_in(*done, "held")) << c.name << " answered before the held body";
    }
    row.check(*done);
  }
}

// A chat reply, a call of any Node method and the page's first batch, each
// held by the Node program: the PIN, the businesses and the settings answer
// while it waits, and beside a reply a skill's save, a save of a user's file,
// a small read and the topic's history too: each is long work, which holds
// nothing once its child has started.
TEST_F(TouchOrderE2e, ANodeCallHoldsOnlyWhatItsChildTouches) {
  test::NodeStandIn node;
  const fs::path reply_go = home / "reply-go", method_go = home / "method-go", batch_go = home / "batch-go";
  node.script("send-message", {{"wait_for_file", reply_go.string()}});
  node.script("held-method", {{"wait_for_file", method_go.string()},
                              {"reply", {{"success", true}, {"data", "the method's answer"}}}});
  node.script("startup-batch", {{"wait_for_file", batch_go.string()},
                                {"reply", {{"success", true}, {"data", "the batch"}}}});
  fs::create_directories(work());
  test::write_file(work() / "small.txt", "a small text");
  test::E2eApp app({.home = home.path(), .resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();
  ASSERT_TRUE(app.invoke("set_pin", {{"pin", "1357"}}, 60s));

  const std::vector<Sent> free = {
      {"has_pin", "has_pin"},
      {"list_businesses", "list_businesses"},
      {"settings", "get_config"},
  };
  const Sent small_read{"a small read", "fs_read_text_file", {{"path", (work() / "small.txt").string()}}};
  const Json topic = {{"projectId", "p1"}, {"topicId", "t1"}};
  struct Row {
    const char* what;
    Sent held;
    const char* method;  // the held Node method
    fs::path release;
    std::vector<Sent> also_free, sharing;
    std::function<void(const Json& log)> check;
  };
  const std::vector<Row> rows = {
      // Long work: once its child has started, the topic's history is the
      // Node program's to answer, beside the reply.
      {"a chat reply",
       {"held", "send_message", {{"projectId", "p1"}, {"topicId", "t1"}, {"message", "hello"}}},
       "send-message",
       reply_go,
       {small_read,
        {"a skill's save", "save_skill", {{"name", "notes"}, {"content", "# Notes"}}},
        {"a file's save", "fs_write_text_file", {{"path", (work() / "saved.txt").string()}, {"content", "saved"}}},
        {"the topic's history", "get_history", topic}},
       {},
       [](const Json& log) {
         EXPECT_EQ(entry_of(log, "held")["value"], "echo: 5 bytes") << log.dump();
         EXPECT_EQ(entry_of(log, "a small read")["value"], "a small text") << log.dump();
       }},
      // Async: the calls that share its stores wait for its answer only once
      // an async change holds them until it answers.
      {"any Node method",
       {"held", "invoke_api", {{"args", {"held-method"}}}},
       "held-method",
       method_go,
       {},
       {},
       [&](const Json& log) {
         EXPECT_NE(entry_of(log, "held")["value"].dump().find("the method's answer"), std::string::npos) << log.dump();
       }},
      {"the page's first batch",
       {"held", "startup_init", {{"projectId", "p1"}, {"topicId", "t1"}}},
       "startup-batch",
       batch_go,
       {{"a skill's save, which the batch may touch", "save_skill", {{"name", "later"}, {"content", "# Later"}}},
        small_read},
       {},
       [&](const Json& log) {
         EXPECT_EQ(entry_of(log, "held")["value"], "the batch") << log.dump();
         EXPECT_TRUE(entry_of(log, "a skill's save, which the batch may touch").contains("value")) << log.dump();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(app.eval("window.__touch = {log: []}; return null;"));
    ASSERT_TRUE(send_all(app, {row.held}));
    ASSERT_FALSE(node.wait_for_records(row.method, 1).empty()) << "the held call never reached the Node program";
    std::vector<Sent> later = free;
    later.insert(later.end(), row.also_free.begin(), row.also_free.end());
    std::vector<std::string> free_names;
    for (const auto& c : later) free_names.push_back(c.name);
    later.insert(later.end(), row.sharing.begin(), row.sharing.end());
    ASSERT_TRUE(send_all(app, later));

    auto early = log_once_answered(app, free_names, 20s);
    ASSERT_TRUE(early) << "the calls that share nothing with the held call did not answer: " << early.error();
    EXPECT_EQ(place_in(*early, "held"), -1) << "the held call ended before the others could be seen beside it";
    for (const auto& name : free_names) EXPECT_TRUE(entry_of(*early, name).contains("value")) << early->dump();
    EXPECT_EQ(entry_of(*early, "has_pin")["value"], true);
    EXPECT_TRUE(entry_of(*early, "settings")["value"].is_object()) << early->dump();
    for (const auto& c : row.sharing) EXPECT_EQ(place_in(*early, c.name), -1) << c.name << " did not wait";

    test::write_file(row.release, "");
    std::vector<std::string> all = {"held"};
    for (const auto& c : row.sharing) all.push_back(c.name);
    auto done = log_once_answered(app, all, 120s);
    ASSERT_TRUE(done) << done.error();
    for (const auto& c : row.sharing)
      EXPECT_GT(place_in(*done, c.name), place_in(*done, "held")) << c.name << " answered before the held call";
    row.check(*done);
  }
  EXPECT_EQ(test::read_file(work() / "saved.txt"), "saved");
}

// The ways a user ends the program.
enum class Road { Sigterm, WindowClosed, Exit, Restart, TwoSignals };

const char* road_name(Road r) {
  switch (r) {
    case Road::Sigterm: return "SIGTERM";
    case Road::WindowClosed: return "the window's close";
    case Road::Exit: return "the page's exit";
    case Road::Restart: return "the page's restart";
    case Road::TwoSignals: return "SIGTERM, then SIGINT";
  }
  return "";
}

std::vector<std::string> lifecycle_of(const fs::path& home) {
  std::vector<std::string> events;
  std::istringstream lines(test::read_file(home / ".korv" / "logs" / "app-lifecycle.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("event")) events.push_back(j["event"].get<std::string>());
  }
  return events;
}

// A chat reply that the Node program holds, an API call beside it (long
// work too) and a Node settings save (async), and behind them a settings
// save, a PIN and six large file saves. Whatever road the user takes out,
// the reply and the API call are let go and their Node children ended at
// once, the saves run, every save lands whole, and the program is gone (or,
// on a restart, started again) within two seconds.
TEST_F(TouchOrderE2e, AQuitLandsASaveQueuedBehindAHeldChatReply) {
  for (Road road : {Road::Sigterm, Road::WindowClosed, Road::Exit, Road::Restart, Road::TwoSignals}) {
    SCOPED_TRACE(road_name(road));
    test::TempDir own_home{"korv-touch-quit"};
    test::NodeStandIn node;
    node.script("send-message", {{"wait_for_file", (own_home / "never").string()}});
    test::E2eApp app({.home = own_home.path(), .resource_dir = node.resource_dir()});
    ASSERT_TRUE(app.started()) << app.started().error();
    const fs::path config = own_home / ".korv" / "config.json";
    const std::string name = std::string("Harbour ") + road_name(road);

    const fs::path work = own_home / "work";
    fs::create_directories(work);
    // The calls queued behind the reply. `tag` tells one batch from
    // another: its calls, files, setting and Node method are its own.
    std::vector<std::pair<fs::path, std::string>> files;
    const auto calls_behind = [&](const std::string& tag, const std::string& ai_name, const std::string& pin) {
      std::vector<Sent> calls = {{tag + "api", "invoke_api", {{"args", {tag + "quit-probe"}}}},
                                 {tag + "node setting", "settings_kv_set", {{"key", tag + "quitProbe"}, {"value", "sent"}}},
                                 {tag + "save", "save_config", {{"config", {{"aiName", ai_name}}}}},
                                 {tag + "pin", "set_pin", {{"pin", pin}}}};
      files.clear();
      for (int i = 0; i < 6; ++i) {
        files.emplace_back(work / fmt::format("{}large-{}.txt", tag, i), std::string(1'900'000, static_cast<char>('a' + i)));
        calls.push_back({fmt::format("{}file {}", tag, i), "fs_write_text_file",
                         {{"path", files.back().first.string()}, {"content", files.back().second}}});
      }
      return calls;
    };
    // What the same calls take on this machine now with nothing held: the
    // road out runs them again, beside its own work, on cores that the rest
    // of the suite may keep busy.
    const auto warm_calls = calls_behind("warm-", "warm-up", "1357");
    std::vector<std::string> warm_names;
    for (const auto& c : warm_calls) warm_names.push_back(c.name);
    const auto warm_started = std::chrono::steady_clock::now();
    ASSERT_TRUE(send_all(app, warm_calls));
    auto warm = log_once_answered(app, warm_names, 60s);
    ASSERT_TRUE(warm) << warm.error();
    const auto warm_took = std::chrono::steady_clock::now() - warm_started;

    ASSERT_TRUE(send_all(app, {{"reply", "send_message", {{"projectId", "p1"}, {"topicId", "t1"}, {"message", "hi"}}}}));
    ASSERT_FALSE(node.wait_for_records("send-message", 1).empty()) << "the reply never reached the Node program";
    ASSERT_TRUE(send_all(app, calls_behind("", name, "2468")));
    // The calls have reached the program (a call that touches nothing
    // answers after every call sent before it was taken).
    auto alone = test::alone_ms(app);
    ASSERT_TRUE(alone) << alone.error();
    auto early = app.eval("return window.__touch.log;");
    ASSERT_TRUE(early) << early.error();
    EXPECT_EQ(place_in(*early, "reply"), -1) << "the reply was not held";

    const std::vector<int> reply_children = test::node_pids(node, "send-message");
    EXPECT_FALSE(reply_children.empty());
    const int loads = app.loads();
    const auto asked = std::chrono::steady_clock::now();
    // Beside the record's times, when it fails.
    const auto asked_at = fmt::format("{:%FT%T%z}", fmt::localtime(std::chrono::system_clock::to_time_t(
                                                        std::chrono::system_clock::now())));
    std::optional<int> code;
    switch (road) {
      case Road::Sigterm: ::kill(app.pid(), SIGTERM); break;
      case Road::WindowClosed: ASSERT_TRUE(app.close_main_window()); break;
      case Road::Exit: (void)app.eval("window.__KORV__.invoke('plugin:process|exit', {code: 7}); return null;", 3s); break;
      case Road::Restart: (void)app.eval("window.__KORV__.invoke('plugin:process|restart'); return null;", 3s); break;
      case Road::TwoSignals:
        ::kill(app.pid(), SIGTERM);
        ::kill(app.pid(), SIGINT);
        break;
    }
    if (road == Road::Restart) {
      // The old process is gone once the new one has started in its place.
      ASSERT_TRUE(test::wait_until([&] {
        const auto events = lifecycle_of(own_home.path());
        return std::count(events.begin(), events.end(), "app-process-start") >= 2;
      })) << app.stderr_text();
    } else {
      code = app.wait_exit(40s);
      ASSERT_TRUE(code) << "still running 40 s after the quit";
    }
    const auto took = std::chrono::steady_clock::now() - asked;
    // Two seconds, with room for twice what the same calls took with
    // nothing held (the reply would hold the road out for 15 s).
    const auto bound = 2s + 2 * warm_took;
    EXPECT_LT(took, bound) << "the road out waited " << std::chrono::duration<double>(took).count()
                           << " s for a reply no page will read (the same calls with nothing held took "
                           << std::chrono::duration<double>(warm_took).count() << " s; asked at " << asked_at << ")\n"
                           << test::read_file(own_home / ".korv" / "logs" / "app-lifecycle.jsonl")
                           << app.stderr_text();
    EXPECT_EQ(app.stderr_text().find("calls still unanswered"), std::string::npos) << app.stderr_text();
    const std::optional<int> expected_code = road == Road::Sigterm || road == Road::TwoSignals
                                                 ? std::optional<int>(128 + SIGTERM)
                                             : road == Road::WindowClosed ? std::optional<int>(0)
                                             : road == Road::Exit         ? std::optional<int>(7)
                                                                          : std::nullopt;
    // Of two signals, either may be taken first.
    if (road == Road::TwoSignals && code == 128 + SIGINT) code = 128 + SIGTERM;
    EXPECT_EQ(code, expected_code);
    for (int pid : reply_children) EXPECT_TRUE(test::wait_until_dead(pid, 10s)) << "the reply's Node child outlived the quit";
    EXPECT_EQ(node.records_for("settings-kv-set").size(), 2u) << "the Node settings save never reached the Node program";

    // The next start reads the saved name (a restart is the next start).
    const auto reads_the_name = [&](test::E2eApp& started) {
      auto saved = started.invoke("get_config");
      EXPECT_TRUE(saved && saved->dump().find(name) != std::string::npos)
          << "the save sent before the quit was lost: " << (saved ? saved->dump() : saved.error());
      EXPECT_EQ(started.invoke("verify_pin", {{"pin", "2468"}}), Result<Json>(true)) << "the PIN set before the quit was lost";
      for (const auto& [path, content] : files) EXPECT_TRUE(test::read_file(path) == content) << path << " is not whole";
      ::kill(started.pid(), SIGTERM);
      EXPECT_TRUE(started.wait_exit(30s));
    };
    if (road == Road::Restart) {
      ASSERT_TRUE(app.wait_loads(loads, 60s)) << app.stderr_text();
      reads_the_name(app);
    } else {
      test::E2eApp again({.home = own_home.path(), .resource_dir = node.resource_dir()});
      ASSERT_TRUE(again.started()) << again.started().error();
      reads_the_name(again);
    }
    EXPECT_TRUE(fs::exists(config) && test::read_file(config).find(name) != std::string::npos);
  }
}

}  // namespace
}  // namespace korv::e2e_touch_order
