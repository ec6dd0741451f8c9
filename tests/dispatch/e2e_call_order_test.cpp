// Calls through the real window keep the order they were sent in, whatever
// thread runs their bodies, and the road out finishes what it accepted: a
// page that sends a change and then the next call without waiting sees the
// change, a quit never drops a save it took, and the window's thread stays
// free while a body waits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "data/data_folder.hpp"
#include "data/write_lock.hpp"
#include "support/e2e_test.hpp"
#include "support/file_reads.hpp"
#include "support/many_names.hpp"
#include "support/other_copys_lock.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Call {
  std::string command;
  Json args = Json::object();
};

// Sends each pair's change and then its follower without waiting for the
// change, pair after pair: what each of the two answered.
Result<Json> send_pairs(test::E2eApp& app, const std::vector<std::pair<Call, Call>>& pairs) {
  Json list = Json::array();
  for (const auto& [change, next] : pairs)
    list.push_back({{"change", {change.command, change.args}}, {"next", {next.command, next.args}}});
  return app.eval("const k = window.__KORV__, out = [];"
                  "const settle = (p) => p.then(v => ({value: v}), e => ({error: String(e)}));"
                  "for (const {change, next} of " + list.dump() + ") {"
                  "  const a = settle(k.invoke(change[0], change[1]));"
                  "  const b = settle(k.invoke(next[0], next[1]));"
                  "  out.push({change: await a, next: await b});"
                  "}"
                  "return out;",
                  120s);
}

std::string unique_word() {
  std::random_device r;
  return fmt::format("ORDER{:08X}", r());
}

class CallOrderE2e : public test::E2eTest {
 protected:
  test::TempDir home{"korv-call-order"};
  fs::path work() const { return home / "work"; }
  // A file of the work folder with a second name, so that a save writes it
  // in place (staged whole first, under the file's write lock).
  fs::path file_with_two_names(const std::string& name, const std::string& content = "old") const {
    fs::create_directories(work());
    const fs::path file = work() / name;
    test::write_file(file, content);
    fs::create_hard_link(file, work() / (name + ".second-name"));
    return file;
  }
};

TEST_F(CallOrderE2e, EachCallSentRightAfterAChangeSeesIt) {
  fs::create_directories(work() / "copies");
  fs::create_directories(work() / "moved");
  for (const char* name : {"d.txt", "e.txt", "f.txt", "g.txt"}) test::write_file(work() / name, "old text");
  test::E2eApp app({.home = home.path()});
  ASSERT_TRUE(app.started()) << app.started().error();
  auto quay = app.invoke("create_business", {{"name", "Quay"}});
  ASSERT_TRUE(quay && quay->is_string()) << (quay ? quay->dump() : quay.error());
  const std::string quay_id = (*json::parse(quay->get<std::string>()))["id"];
  const std::string word = unique_word(), provider = "order-" + word;
  const auto at = [&](const char* name) { return (work() / name).string(); };

  struct Row {
    const char* what;
    Call change, next;
    std::string seen;  // in the follower's answer; empty: only that it succeeded
  };
  const std::vector<Row> rows = {
      {"a PIN set, then whether there is one", {"set_pin", {{"pin", "1357"}}}, {"has_pin"}, "true"},
      {"a PIN set, then the new one", {"set_pin", {{"pin", "2468"}}}, {"verify_pin", {{"pin", "2468"}}}, "true"},
      {"a PIN set, then another one", {"set_pin", {{"pin", "1357"}}}, {"verify_pin", {{"pin", "9999"}}}, "false"},
      {"a PIN cleared, then whether there is one", {"clear_pin"}, {"has_pin"}, "false"},
      {"settings", {"save_config", {{"config", {{"imagegenProvider", "order-images"}}}}},
       {"get_image_provider_settings"}, "order-images"},
      {"a new business", {"create_business", {{"name", "Harbour"}}}, {"list_businesses"}, "Harbour"},
      {"a renamed business", {"rename_business", {{"businessId", quay_id}, {"name", "Quay & Co"}}},
       {"list_businesses"}, "Quay & Co"},
      {"wallets", {"save_wallets", {{"wallets", {{{"id", "w-" + word}}}}}}, {"load_wallets"}, "w-" + word},
      {"trading limits", {"save_trading_limits", {{"walletId", "w1"}, {"limits", {{"maxTradeSizeUsd", 7}}}}},
       {"get_trading_limits", {{"walletId", "w1"}}}, "\"maxTradeSizeUsd\":7"},
      {"a provider key", {"save_provider_key", {{"provider", provider}, {"key", "sk-" + word}}},
       {"get_provider_key", {{"provider", provider}}}, "sk-" + word},
      {"the provider keys", {"save_provider_key", {{"provider", provider + "b"}, {"key", "sk-2"}}},
       {"list_provider_keys"}, provider + "b"},
      {"a skill credential", {"save_skill_cred", {{"key", word + "_KEY"}, {"value", "tool-" + word}}},
       {"get_skill_cred", {{"key", word + "_KEY"}}}, "tool-" + word},
      {"MCP servers",
       {"save_mcp_servers", {{"servers", {{{"name", "mcp-" + word}, {"command", "/usr/local/bin/an-mcp --stdio"}}}}}},
       {"get_mcp_servers"}, "mcp-" + word},
      {"the tunnel's address", {"tunnel_save_named_public_url", {{"publicUrl", "https://order.example.com"}}},
       {"tunnel_get_named_config"}, "order.example.com"},
      {"a file, then its text", {"fs_write_text_file", {{"path", at("a.txt")}, {"content", "a-new"}}},
       {"fs_read_text_file", {{"path", at("a.txt")}}}, "a-new"},
      // Large data goes by another road than the small call after it.
      {"a large file, then its text",
       {"fs_write_text_file", {{"path", at("large.txt")}, {"content", std::string(200'000, 'l') + "large-new"}}},
       {"fs_read_text_file", {{"path", at("large.txt")}}}, "large-new"},
      {"a file, then its folder", {"fs_write_text_file", {{"path", at("b.txt")}, {"content", "b-new"}}},
       {"fs_list_dir", {{"path", work().string()}}}, "b.txt"},
      {"a save, then a delete", {"fs_write_text_file", {{"path", at("c.txt")}, {"content", "c-new"}}},
       {"fs_delete_item", {{"path", at("c.txt")}}}, ""},
      {"a save, then a rename", {"fs_write_text_file", {{"path", at("d.txt")}, {"content", "d-new"}}},
       {"fs_rename_item", {{"path", at("d.txt")}, {"newName", "d2.txt"}}}, ""},
      {"a save, then a copy", {"fs_write_text_file", {{"path", at("e.txt")}, {"content", "e-new"}}},
       {"fs_copy_file", {{"srcPath", at("e.txt")}, {"destDir", at("copies")}}}, ""},
      {"a save, then a move", {"fs_write_text_file", {{"path", at("f.txt")}, {"content", "f-new"}}},
       {"fs_move_item", {{"srcPath", at("f.txt")}, {"destDir", at("moved")}}}, ""},
      {"a delete, then its folder", {"fs_delete_item", {{"path", at("g.txt")}}},
       {"fs_list_dir", {{"path", work().string()}}}, ""},
      {"a switch, then a document", {"set_active_business", {{"businessId", quay_id}}},
       {"save_bb_state", {{"content", "meant-for-Quay"}}}, ""},
      {"a switch back, then the profile", {"set_active_business", {{"businessId", "default"}}},
       {"save_business_profile", {{"content", "# meant for the default business"}}}, ""},
      // An async change holds back the read after it until it answers.
      {"the model folder, then where it is", {"set_ollama_models_path", {{"path", at("models")}}},
       {"get_ollama_models_path"}, at("models")},
      // A file of the data folder is its store's as well as a user's file.
      {"the profile saved, then read as a file", {"save_user_profile", {{"content", "profile " + word}}},
       {"fs_read_text_file", {{"path", (home / ".korv" / "user-profile.md").string()}}}, "profile " + word},
      {"config.json saved as a file, then the settings",
       {"fs_write_text_file",
        {{"path", (home / ".korv" / "config.json").string()}, {"content", Json{{"aiName", "Browser " + word}}.dump()}}},
       {"get_config"}, "Browser " + word},
  };
  std::vector<std::pair<Call, Call>> pairs;
  for (const auto& row : rows) pairs.emplace_back(row.change, row.next);
  auto answers = send_pairs(app, pairs);
  ASSERT_TRUE(answers) << answers.error();
  ASSERT_EQ(answers->size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    const Json& a = (*answers)[i];
    EXPECT_TRUE(a["change"].contains("value")) << a.dump();
    ASSERT_TRUE(a["next"].contains("value")) << a.dump();
    EXPECT_NE(a["next"]["value"].dump().find(rows[i].seen), std::string::npos) << a.dump();
  }
  EXPECT_FALSE(fs::exists(work() / "c.txt")) << "the delete ran before the save sent before it";
  EXPECT_EQ(test::read_file(work() / "d2.txt"), "d-new");
  EXPECT_FALSE(fs::exists(work() / "d.txt"));
  EXPECT_EQ(test::read_file(work() / "copies" / "e.txt"), "e-new");
  EXPECT_EQ(test::read_file(work() / "moved" / "f.txt"), "f-new");
  EXPECT_EQ((*answers)[21]["next"]["value"].dump().find("g.txt"), std::string::npos) << "the listing missed the delete";
  const fs::path businesses = home / ".korv" / "businesses";
  EXPECT_EQ(test::read_file(businesses / quay_id / "business-builder.json"), "meant-for-Quay");
  EXPECT_FALSE(fs::exists(businesses / "default" / "business-builder.json"));
  EXPECT_EQ(test::read_file(businesses / "default" / "business-profile.md"), "# meant for the default business");
  EXPECT_EQ(test::read_file(businesses / quay_id / "business-profile.md").find("meant for"), std::string::npos);

  // An async call sent after a change starts after it too.
  auto tail = app.eval("const k = window.__KORV__;"
                       "const a = k.invoke('save_provider_key', {provider: " + Json(provider).dump() +
                       ", key: 'sk-after'});"
                       "const b = k.invoke('settings_kv_get', {key: 'x'}).catch(e => String(e));"
                       "await a; await b;"
                       "return await k.invoke('get_provider_key', {provider: " + Json(provider).dump() + "});");
  ASSERT_TRUE(tail) << tail.error();
  EXPECT_EQ(*tail, "sk-after");
  (void)app.invoke("delete_provider_key", {{"provider", provider}});
  (void)app.invoke("delete_provider_key", {{"provider", provider + "b"}});
  (void)app.invoke("delete_skill_cred", {{"key", word + "_KEY"}});
}

// Reads sent while saves write a file in place (it has a second name, so
// it cannot be replaced): each read is the text before its save or after it,
// whole.
TEST_F(CallOrderE2e, AReadSentWhileASaveWritesInPlaceReadsOneTextWhole) {
  const fs::path file = file_with_two_names("doc.txt", std::string(300'000, 'a'));
  test::E2eApp app({.home = home.path()});
  ASSERT_TRUE(app.started()) << app.started().error();
  auto r = app.eval("const k = window.__KORV__, path = " + Json(file.string()).dump() + ";"
                    "let mixed = 0, stale = 0;"
                    "for (let i = 0; i < 40; ++i) {"
                    "  const text = String.fromCharCode(98 + i % 20).repeat(300000);"
                    "  const saved = k.invoke('fs_write_text_file', {path, content: text});"
                    "  const read = await k.invoke('fs_read_text_file', {path});"
                    "  await saved;"
                    "  if (read !== text) { if (read.length === 300000 && new Set(read).size === 1) ++stale; else ++mixed; }"
                    "}"
                    "return {mixed, stale};",
                    180s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"mixed", 0}, {"stale", 0}}));
}

using test::OtherCopysLock;

// The ways a user ends the program.
enum class Quit { Sigterm, WindowClosed };

void quit(test::E2eApp& app, Quit how) {
  if (how == Quit::Sigterm) ::kill(app.pid(), SIGTERM);
  else ASSERT_TRUE(app.close_main_window());
}

// Sends the saves without waiting for them, and returns once the program has
// taken them: a call that skips the order answers after every call sent
// before it has reached the dispatcher.
Status send_saves(test::E2eApp& app, const std::vector<std::pair<fs::path, std::string>>& saves) {
  std::string js = "const k = window.__KORV__;";
  for (const auto& [path, content] : saves)
    js += "k.invoke('fs_write_text_file', {path: " + Json(path.string()).dump() + ", content: " +
          Json(content).dump() + "}).catch(() => {});";
  js += "await k.invoke('get_home_dir'); return null;";
  auto sent = app.eval(js, 60s);
  if (!sent) return fail(sent.error());
  return {};
}

// What the next start of the program says and leaves of the files.
void expect_next_start_keeps(const fs::path& home, const std::vector<std::pair<fs::path, std::string>>& saves) {
  test::E2eApp again({.home = home});
  ASSERT_TRUE(again.started()) << again.started().error();
  ::kill(again.pid(), SIGTERM);
  ASSERT_TRUE(again.wait_exit(30s));
  for (const auto& [path, content] : saves) EXPECT_TRUE(test::read_file(path) == content) << path;
  EXPECT_EQ(again.stderr_text().find("cut short"), std::string::npos) << again.stderr_text();
  EXPECT_EQ(again.stderr_text().find("was kept"), std::string::npos) << again.stderr_text();
}

TEST_F(CallOrderE2e, AQuitFinishesASaveThatWaitsForAnotherCopysLock) {
  for (Quit how : {Quit::Sigterm, Quit::WindowClosed}) {
    SCOPED_TRACE(how == Quit::Sigterm ? "SIGTERM" : "the window closed");
    fs::remove_all(work());
    const fs::path file = file_with_two_names("locked.txt");
    test::E2eApp app({.home = home.path()});
    ASSERT_TRUE(app.started()) << app.started().error();
    OtherCopysLock other(home.path(), file);
    ASSERT_TRUE(other.held());
    const std::vector<std::pair<fs::path, std::string>> saves = {{file, std::string(100'000, 'n')}};
    ASSERT_TRUE(send_saves(app, saves));
    quit(app, how);
    // The road out waits for the save, which waits for the other copy; a
    // call sent meanwhile is refused.
    EXPECT_FALSE(app.wait_exit(1500ms)) << "the program quit with a save it had accepted still waiting";
    EXPECT_EQ(app.invoke("has_pin"), Result<Json>(fail("The program is quitting: has_pin was not run")));
    other.release();
    const auto code = app.wait_exit(30s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, how == Quit::Sigterm ? 128 + SIGTERM : 0);
    EXPECT_TRUE(test::read_file(file) == saves[0].second);
    expect_next_start_keeps(home.path(), saves);
  }
}

TEST_F(CallOrderE2e, AQuitFinishesEverySaveItAccepted) {
  test::E2eApp app({.home = home.path()});
  ASSERT_TRUE(app.started()) << app.started().error();
  std::vector<std::pair<fs::path, std::string>> saves;
  for (int i = 0; i < 12; ++i)  // as large as a save takes
    saves.emplace_back(file_with_two_names(fmt::format("large-{}.txt", i)),
                       std::string(1'900'000, static_cast<char>('a' + i)));
  ASSERT_TRUE(send_saves(app, saves));
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait_exit(30s), 128 + SIGTERM);
  for (const auto& [path, content] : saves) EXPECT_TRUE(test::read_file(path) == content) << path;
  expect_next_start_keeps(home.path(), saves);
}

// A body still running when the bound passes is left, and named.
// A change held by the Node program is waited for, up to the bound; once the
// line that names what was left is written, none of what it names starts,
// whatever ends the held change then, and a file save it names keeps its
// text for the next start.
TEST_F(CallOrderE2e, AQuitWaitsNoLongerThanItsBoundAndNamesWhatWasLeft) {
  test::NodeStandIn node;
  node.script("create-project", {{"delay_ms", 60'000}});
  test::E2eApp app({.home = home.path(), .resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();
  const fs::path saved = work() / "behind.txt";
  fs::create_directories(work());
  const Json behind = Json::array(
      {Json::array({"create_project", {{"name", "q"}}}),
       Json::array({"save_config", {{"config", {{"aiName", "Behind the project"}}}}}),
       Json::array({"set_pin", {{"pin", "8642"}}}),
       Json::array({"fs_write_text_file", {{"path", saved.string()}, {"content", "saved behind the project"}}})});
  ASSERT_TRUE(app.eval("const k = window.__KORV__; k.invoke('create_project', {name: 'p'}).catch(() => {});"
                       "for (const [command, args] of " + behind.dump() + ") k.invoke(command, args).catch(() => {});"
                       "await k.invoke('get_home_dir'); return null;"));
  ASSERT_FALSE(node.wait_for_records("create-project", 1).empty());
  auto alone = app.eval("let alone = Infinity; for (let i = 0; i < 5; ++i) { const t0 = performance.now();"
                        " await window.__KORV__.invoke('get_home_dir'); alone = Math.min(alone, performance.now() - t0); }"
                        " return alone;");
  ASSERT_TRUE(alone) << alone.error();
  const auto asked = std::chrono::steady_clock::now();
  ::kill(app.pid(), SIGTERM);
  // The line that names what was left says when the bound passed; the rest
  // of the road out (the children stopped, the window closed) takes what
  // the machine's load gives it.
  const std::string left = "calls still unanswered: create_project";
  EXPECT_TRUE(test::wait_until([&] { return app.stderr_text().find(left) != std::string::npos; }, 60s))
      << app.stderr_text();
  const auto named = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(named, 14s);
  EXPECT_LT(named, 17s + std::chrono::milliseconds(static_cast<long long>(50 * alone->get<double>())));
  EXPECT_EQ(app.wait_exit(60s), 128 + SIGTERM);

  // What the line names never ran; what it does not name ran before it.
  const std::string err = app.stderr_text();
  const std::string line = err.substr(err.find(left), err.find('\n', err.find(left)) - err.find(left));
  const auto named_in_line = [&](const std::string& command) { return line.find(command) != std::string::npos; };
  EXPECT_EQ(node.records_for("create-project").size(), 1u) << "a project creation the line names ran: " << line;
  const std::string config = fs::exists(home / ".korv/config.json") ? test::read_file(home / ".korv/config.json") : "";
  EXPECT_EQ(config.find("Behind the project") == std::string::npos, named_in_line("save_config")) << line;
  EXPECT_EQ(config.find("pinHash") == std::string::npos, named_in_line("set_pin")) << line;
  EXPECT_EQ(!fs::exists(saved), named_in_line("fs_write_text_file")) << line;
  test::E2eApp again({.home = home.path(), .resource_dir = node.resource_dir()});
  ASSERT_TRUE(again.started()) << again.started().error();
  ::kill(again.pid(), SIGTERM);
  ASSERT_TRUE(again.wait_exit(30s));
  if (named_in_line("fs_write_text_file")) {
    const fs::path kept = work() / "behind.txt.recovered";
    EXPECT_NE(again.stderr_text().find("[Files] A save of " + saved.string() + " was cut short before it wrote the "
                                       "file, which keeps its earlier content; its new content is kept in " +
                                       kept.string()),
              std::string::npos)
        << again.stderr_text();
    EXPECT_EQ(test::read_file(kept), "saved behind the project");
  }
}

// Six large saves sent without waiting, and the quit at once: their places
// reached the program before the quit, their data not yet (the program
// holds every POST until the quit has begun, as a slow upload would bring
// it; a run's hold ends when the test releases it, or a moment after it
// arrived). The road out waits for each POST and runs it, every time.
TEST_F(CallOrderE2e, AQuitRightAfterLargeSavesLandsEveryOne) {
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(fmt::format("run {}", run));
    fs::remove_all(work());
    fs::create_directories(work());
    test::E2eApp app({.home = home.path(), .env = {{"KORV_E2E_HOLD_POSTS", "120000"}}});
    ASSERT_TRUE(app.started()) << app.started().error();
    std::string js = "const k = window.__KORV__;";
    std::vector<std::pair<fs::path, std::string>> saves;
    for (int i = 0; i < 6; ++i) {
      saves.emplace_back(work() / fmt::format("large-{}.txt", i), std::string(2'000'000, static_cast<char>('a' + i)));
      js += "k.invoke('fs_write_text_file', {path: " + Json(saves.back().first.string()).dump() + ", content: '" +
            std::string(1, static_cast<char>('a' + i)) + "'.repeat(2000000)}).catch(() => {});";
    }
    ASSERT_TRUE(app.eval(js + "return null;"));
    ASSERT_TRUE(test::wait_until([&] { return app.held_posts().value_or(0) == saves.size(); }))
        << "the saves' POSTs never all came: " << app.held_posts().value_or(0);
    ::kill(app.pid(), SIGTERM);
    // The uploads end once the road out has begun: at once, or after the
    // program has answered a few requests of the test (a later quit finds
    // the window's road out well under way).
    for (int i = 0; i < run % 3; ++i) (void)app.loop_timer(10ms);
    (void)app.release_posts();
    EXPECT_EQ(app.wait_exit(60s), 128 + SIGTERM);
    for (const auto& [path, content] : saves)
      EXPECT_TRUE(fs::exists(path) && test::read_file(path) == content) << path << " is not whole\n" << app.stderr_text();
    EXPECT_EQ(app.stderr_text().find("calls still unanswered"), std::string::npos) << app.stderr_text();
  }
}

// Calls sent in the page's turn during which the quit is asked for: they
// reach the program only after the road out began, by either road (six
// large saves go by POSTs, the setting by a message). The turn first makes a
// small save the test sees land, then holds the page's thread a moment
// while the test sends SIGTERM, then sends the rest. The road out asks the
// page what it sent and waits for each, every time.
TEST_F(CallOrderE2e, CallsSentInTheTurnOfTheQuitLandEveryTime) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    fs::remove_all(work());
    fs::create_directories(work());
    test::E2eApp app({.home = home.path()});
    ASSERT_TRUE(app.started()) << app.started().error();
    const fs::path marker = work() / "turn-began.txt";
    std::string js = "const k = window.__KORV__;"
                     "k.invoke('fs_write_text_file', {path: " + Json(marker.string()).dump() + ", content: 'x'});"
                     "for (const t0 = performance.now(); performance.now() - t0 < 600;);";
    std::vector<std::pair<fs::path, char>> saves;
    for (int i = 0; i < 6; ++i) {
      saves.emplace_back(work() / fmt::format("large-{}.txt", i), static_cast<char>('a' + (round + i) % 26));
      js += fmt::format("k.invoke('fs_write_text_file', {{path: {}, content: '{}'.repeat(2000000)}}).catch(() => {{}});",
                        Json(saves.back().first.string()).dump(), saves.back().second);
    }
    const std::string name = fmt::format("Round {}", round);
    js += "k.invoke('save_config', {config: {aiName: " + Json(name).dump() + "}}).catch(() => {}); return null;";
    std::thread turn([&] { (void)app.eval(js, 60s); });
    const bool began = test::wait_until([&] { return fs::exists(marker); }, 60s);
    ::kill(app.pid(), SIGTERM);
    turn.join();
    ASSERT_TRUE(began);
    EXPECT_EQ(app.wait_exit(60s), 128 + SIGTERM);
    for (const auto& [path, c] : saves)
      EXPECT_TRUE(fs::exists(path) && test::read_file(path) == std::string(2'000'000, c))
          << path << " is not whole\n" << app.stderr_text();
    EXPECT_NE(test::read_file(home / ".korv/config.json").find(Json(name).dump()), std::string::npos)
        << "the setting was lost\n" << app.stderr_text();
    EXPECT_EQ(app.stderr_text().find("calls still unanswered"), std::string::npos) << app.stderr_text();
  }
}

// A call sent beside `slow`, and a timer on the main loop, while `slow` is
// still under way: how late the timer fired, and whether a call that skips
// the order answered. Both bounds grow with the machine's load as the probe
// alone meets it (see test::beside_limit_ms): a held window makes them wait
// for the slow call whatever the load.
struct Beside {
  double timer_late_ms = 0;
  double timer_limit_ms = 0;
  bool probe_answered = false;
  bool slow_done_first = false;
  double alone_ms = 0;  // the probe alone, the fastest of five
};

Result<Beside> beside_slow(test::E2eApp& app, const std::string& send_slow_js) {
  auto alone = app.eval("let alone = Infinity; for (let i = 0; i < 5; ++i) { const t0 = performance.now();"
                        " await window.__KORV__.invoke('get_home_dir'); alone = Math.min(alone, performance.now() - t0); }"
                        " return alone;");
  if (!alone) return fail(alone.error());
  Beside b;
  b.alone_ms = alone->get<double>();
  b.timer_limit_ms = 1000 + 20 * b.alone_ms;
  auto sent = app.eval("window.__slowDone = false;"
                       "Promise.all((() => {" + send_slow_js + "})()).finally(() => { window.__slowDone = true; });"
                       "return null;");
  if (!sent) return fail(sent.error());
  auto fired = app.loop_timer(100ms);
  if (!fired) return fail(fired.error());
  b.timer_late_ms = *fired - 100;
  auto probe = app.eval("const t0 = performance.now(); await window.__KORV__.invoke('get_home_dir');"
                        "return {ms: performance.now() - t0, slowDone: window.__slowDone};");
  if (!probe) return fail(probe.error());
  b.probe_answered = (*probe)["ms"].get<double>() < 2000 + 20 * b.alone_ms;
  b.slow_done_first = (*probe)["slowDone"].get<bool>();
  return b;
}

using test::many_names;

TEST_F(CallOrderE2e, BodiesThatWaitLeaveTheWindowsThreadFree) {
  test::NodeStandIn node;
  const fs::path go = home / "go";
  node.script("list-projects", {{"wait_for_file", go.string()}});
  test::TempDir many{"korv-many"};
  many_names(many.path(), 600'000);
  // A tenth of it, listed alone: how fast this machine lists, for the wait
  // on the whole below.
  test::TempDir tenth{"korv-tenth"};
  many_names(tenth.path(), 60'000);
  test::E2eApp app({.home = home.path(), .resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();
  ASSERT_TRUE(app.invoke("set_pin", {{"pin", "1357"}}));
  const auto listed = std::chrono::steady_clock::now();
  ASSERT_TRUE(app.invoke("fs_list_dir", {{"path", tenth.path().string()}}, 120s));
  const auto tenth_took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - listed);

  struct Row {
    const char* what;
    std::string js;  // returns the promises of the slow calls
  };
  const Row rows[] = {
      {"a Node call held by the Node program", "return [window.__KORV__.invoke('list_projects')];"},
      {"ten PIN checks, each a slow hash",
       "return Array.from({length: 10}, () => window.__KORV__.invoke('verify_pin', {pin: '1357'}));"},
      {"a listing of 600,000 entries",
       "return [window.__KORV__.invoke('fs_list_dir', {path: " + Json(many.path().string()).dump() + "})];"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto b = beside_slow(app, row.js);
    ASSERT_TRUE(b) << b.error() << app.stderr_text();
    EXPECT_LT(b->timer_late_ms, b->timer_limit_ms) << "the main loop was held";
    EXPECT_TRUE(b->probe_answered);
    EXPECT_FALSE(b->slow_done_first) << "the slow call ended before it could be measured beside";
    if (row.js.find("list_projects") != std::string::npos) test::write_file(go, "");
    // The whole listing takes about ten times its tenth: three times that
    // and a minute more.
    ASSERT_TRUE(app.eval("while (!window.__slowDone) await new Promise(r => setTimeout(r, 50)); return null;",
                         60s + 30 * tenth_took));
  }
}

// While a save waits for another copy's write lock (up to 10 s), the main
// loop's timers fire on time and a call that skips the order answers.
TEST_F(CallOrderE2e, TheMainLoopTurnsWhileASaveWaitsForAnotherCopysLock) {
  const fs::path file = file_with_two_names("locked.txt");
  test::E2eApp app({.home = home.path()});
  ASSERT_TRUE(app.started()) << app.started().error();
  OtherCopysLock other(home.path(), file);
  ASSERT_TRUE(other.held());
  auto b = beside_slow(app, "return [window.__KORV__.invoke('fs_write_text_file', {path: " +
                                Json(file.string()).dump() + ", content: 'new'})];");
  ASSERT_TRUE(b) << b.error();
  EXPECT_LT(b->timer_late_ms, b->timer_limit_ms);
  EXPECT_TRUE(b->probe_answered);
  EXPECT_FALSE(b->slow_done_first);
  other.release();
  ASSERT_TRUE(app.eval("while (!window.__slowDone) await new Promise(r => setTimeout(r, 50)); return null;", 30s));
  EXPECT_EQ(test::read_file(file), "new");
}

}  // namespace
}  // namespace korv
