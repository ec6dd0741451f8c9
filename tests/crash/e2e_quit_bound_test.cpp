// The road out waits for the saves it accepted only as long as its bound: a
// save in place still waiting for another copy's write lock then is cut
// short. Its whole new text is in its copy already, so the next start keeps
// that copy beside the file, under a visible name, and says so. So it does
// for a save whose lock wait failed during the road out, and for one that
// never ran; of several saves of one file it names the newest. A change
// that never ran keeps what it was given too: a binary save beside its file,
// a move, a rename, a delete and a copy as a line that says the item is as
// it was, and the changes of the program's own stores (settings, the PIN's
// hash, a business, the wallets), which the next start applies, one line
// each.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "support/file_reads.hpp"
#include "support/e2e_test.hpp"
#include "support/other_copys_lock.hpp"
#include "support/temp_dir.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class QuitBoundE2e : public test::E2eTest {
 protected:
  test::TempDir home{"korv-quit-bound"};
};

TEST_F(QuitBoundE2e, ASaveCutAtTheQuitsBoundIsKeptAtTheNextStart) {
  const fs::path work = home / "work", file = work / "locked.txt", kept = work / "locked.txt.recovered";
  fs::create_directories(work);
  test::write_file(file, "the earlier text");
  fs::create_hard_link(file, work / "locked.txt.second-name");  // so that a save writes it in place
  const std::string first(50'000, 'f'), second(60'000, 's'), third(70'000, 't');
  {
    test::E2eApp app({.home = home.path()});
    ASSERT_TRUE(app.started()) << app.started().error();
    test::OtherCopysLock other(home.path(), file);
    ASSERT_TRUE(other.held());
    // The first save gives up on the lock after its 10 s, during the road
    // out; the second, behind it, still waits when the quit's 15 s have
    // passed; the third never runs.
    const std::string path = Json(file.string()).dump();
    std::string js = "const k = window.__KORV__;";
    for (const auto* text : {&first, &second, &third})
      js += "k.invoke('fs_write_text_file', {path: " + path + ", content: " + Json(*text).dump() + "}).catch(() => {});";
    auto sent = app.eval(js + "await k.invoke('get_home_dir'); return null;", 60s);
    ASSERT_TRUE(sent) << sent.error();
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait_exit(60s), 128 + SIGTERM);
    EXPECT_NE(app.stderr_text().find("calls still unanswered: fs_write_text_file, fs_write_text_file\n"),
              std::string::npos)
        << app.stderr_text();
    EXPECT_EQ(test::read_file(file), "the earlier text");
  }

  test::E2eApp again({.home = home.path()});
  ASSERT_TRUE(again.started()) << again.started().error();
  ::kill(again.pid(), SIGTERM);
  ASSERT_TRUE(again.wait_exit(30s));
  // Each text kept, oldest first, and the newest named.
  const std::string cut = "[Files] A save of " + file.string() +
                          " was cut short before it wrote the file, which keeps its earlier content; its new content "
                          "is kept in ";
  const std::string err = again.stderr_text();
  const fs::path kept2 = work / "locked.txt.recovered (2)", kept3 = work / "locked.txt.recovered (3)";
  for (const auto& at : {kept, kept2, kept3}) EXPECT_NE(err.find(cut + at.string() + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[Files] Of the 3 saves of " + file.string() + " that were cut short, the newest is kept in " +
                     kept3.string() + "\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(test::read_file(kept) == first);
  EXPECT_TRUE(test::read_file(kept2) == second);
  EXPECT_TRUE(test::read_file(kept3) == third);
  EXPECT_EQ(test::read_file(file), "the earlier text");
  EXPECT_EQ(test::entry_names(home / ".korv/pending-saves"), std::set<std::string>{});
}

// An index build of a workspace is a change held by the Node program for a
// minute; a call that touches everything (the Team account's sync) waits
// behind it, and so does each change sent after them. The road out's bound
// (shortened here) passes with them all unrun.
TEST_F(QuitBoundE2e, ChangesLeftUnrunAtTheBoundAreKeptAndTheNextStartAppliesOrNamesEach) {
  test::NodeStandIn node;
  node.script("skill-rag-init", {{"delay_ms", 60'000}});
  const fs::path work = home / "work", picture = work / "picture.bin", moved = work / "moved";
  const fs::path moving = work / "moving.txt", renaming = work / "renaming.txt", deleting = work / "deleting.txt",
                 copying = work / "copying.txt";
  fs::create_directories(moved);
  test::write_file(picture, "the earlier picture");
  for (const auto& file : {moving, renaming, deleting, copying}) test::write_file(file, "as it was");
  const fs::path kept_folder = home / ".korv/unrun-changes";
  {
    test::E2eApp app(
        {.home = home.path(), .env = {{"KORV_E2E_EXIT_DRAIN_MS", "2000"}}, .resource_dir = node.resource_dir()});
    ASSERT_TRUE(app.started()) << app.started().error();
    const Json changes = Json::array({
        Json::array({"fs_write_binary_file", {{"path", picture.string()}, {"bytes", {0, 1, 2, 255}}}}),
        Json::array({"fs_move_item", {{"srcPath", moving.string()}, {"destDir", moved.string()}}}),
        Json::array({"fs_rename_item", {{"path", renaming.string()}, {"newName", "renamed.txt"}}}),
        Json::array({"fs_delete_item", {{"path", deleting.string()}}}),
        Json::array({"fs_copy_file", {{"srcPath", copying.string()}, {"destDir", moved.string()}}}),
        Json::array({"save_config", {{"config", {{"aiName", "Kept at the quit"}}}}}),
        Json::array({"set_pin", {{"pin", "4321"}}}),
        Json::array({"create_business", {{"name", "Kept Harbour"}}}),
        Json::array({"save_wallets", {{"wallets", {{{"id", "kept-wallet"}}}}}}),
        Json::array({"save_trading_limits", {{"walletId", "kept-wallet"}, {"limits", {{"maxTradeSizeUsd", 9}}}}}),
    });
    const std::string workspace = Json(work.string()).dump();
    ASSERT_TRUE(app.eval("const k = window.__KORV__;"
                         "k.invoke('skill_rag_init', {workspaceDir: " + workspace + "}).catch(() => {});"
                         "k.invoke('workspace_customer_account_sync', {}).catch(() => {});"
                         "for (const [command, args] of " + changes.dump() +
                         ") k.invoke(command, args).catch(() => {});"
                         "await k.invoke('get_home_dir'); return null;"));
    ASSERT_FALSE(node.wait_for_records("skill-rag-init", 1).empty());
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait_exit(60s), 128 + SIGTERM);
    EXPECT_NE(app.stderr_text().find("quitting after 2 s with calls still unanswered: skill_rag_init, workspace_customer_account_sync, "
                                     "fs_write_binary_file, fs_move_item, fs_rename_item, fs_delete_item, "
                                     "fs_copy_file, save_config, set_pin, create_business, "
                                     "save_wallets, save_trading_limits\n"),
              std::string::npos)
        << app.stderr_text();
    EXPECT_EQ(test::read_file(picture), "the earlier picture");
    EXPECT_FALSE(fs::exists(home / ".korv/config.json") &&
                 test::read_file(home / ".korv/config.json").find("Kept at the quit") != std::string::npos);
    // The PIN is kept as its hash alone.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(kept_folder, ec))
      EXPECT_EQ(test::read_file(entry.path()).find("4321"), std::string::npos) << entry.path();
    EXPECT_FALSE(ec) << ec.message();
  }

  test::E2eApp again({.home = home.path(), .resource_dir = node.resource_dir()});
  ASSERT_TRUE(again.started()) << again.started().error();
  EXPECT_EQ(again.invoke("verify_pin", {{"pin", "4321"}}), Result<Json>(Json(true)));
  EXPECT_EQ(again.invoke("verify_pin", {{"pin", "1234"}}), Result<Json>(Json(false)));
  auto config = again.invoke("get_config");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ((*config)["aiName"], "Kept at the quit");
  auto businesses = again.invoke("list_businesses");
  ASSERT_TRUE(businesses) << businesses.error();
  EXPECT_NE(businesses->dump().find("Kept Harbour"), std::string::npos) << businesses->dump();
  auto wallets = again.invoke("load_wallets");
  ASSERT_TRUE(wallets) << wallets.error();
  EXPECT_NE(wallets->dump().find("kept-wallet"), std::string::npos) << wallets->dump();
  auto limits = again.invoke("get_trading_limits", {{"walletId", "kept-wallet"}});
  ASSERT_TRUE(limits) << limits.error();
  EXPECT_NE(limits->dump().find("\"maxTradeSizeUsd\":9"), std::string::npos) << limits->dump();
  ::kill(again.pid(), SIGTERM);
  ASSERT_TRUE(again.wait_exit(30s));
  const std::string err = again.stderr_text();
  const fs::path kept_picture = work / "picture.bin.recovered";
  const auto not_done = [](const fs::path& item) {
    return " was not run before the program quit; " + item.string() + " is as it was";
  };
  for (const std::string& line : {
           "[Files] A save of " + picture.string() + " was cut short before it wrote the file, which keeps its "
               "earlier content; its new content is kept in " + kept_picture.string(),
           "[Files] A move of " + moving.string() + " into " + moved.string() + not_done(moving),
           "[Files] A rename of " + renaming.string() + " to \"renamed.txt\"" + not_done(renaming),
           "[Files] A delete of " + deleting.string() + not_done(deleting),
           "[Files] A copy of " + copying.string() + " into " + moved.string() + not_done(copying),
           std::string("[Data] The settings saved just before the program quit are saved now"),
           std::string("[Data] The PIN set just before the program quit is set now"),
           std::string("[Data] The business \"Kept Harbour\" created just before the program quit is created now"),
           std::string("[Data] The wallets saved just before the program quit are saved now"),
           std::string("[Data] The trading limits of wallet kept-wallet saved just before the program quit are saved "
                       "now"),
       })
    EXPECT_NE(err.find(line + "\n"), std::string::npos) << line << "\n" << err;
  EXPECT_EQ(test::read_file(kept_picture), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(test::read_file(picture), "the earlier picture");
  for (const auto& file : {moving, renaming, deleting, copying}) EXPECT_EQ(test::read_file(file), "as it was");
  EXPECT_EQ(test::entry_names(moved), std::set<std::string>{});
  EXPECT_EQ(test::entry_names(kept_folder), std::set<std::string>{});
  EXPECT_EQ(test::entry_names(home / ".korv/pending-saves"), std::set<std::string>{});
}

}  // namespace
}  // namespace korv
