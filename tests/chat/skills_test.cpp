#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>

#include "chat/skills.hpp"
#include "chat_test_support.hpp"
#include "data/data_folder.hpp"
#include "node/node_api.hpp"
#include "support/fake_node.hpp"
#include "support/other_users.hpp"
#include "support/temp_dir.hpp"

namespace korv::chat {
namespace {
namespace fs = std::filesystem;
using test::outcome;

// The refusal of save_skill alone; delete_skill turns down the same names with a shorter text of
// its own.
constexpr const char* kRuleMessage =
    "ERR:Skill name must be non-empty and contain only letters, numbers, hyphens, or underscores.";

class Skills : public test::ChatTest {
 protected:
  // Only builds the path; nothing is created by asking for it.
  fs::path skills() const { return korv_dir() / "skills"; }
};

// The rule is a plain function, so no data folder is set up. All three Unicode number classes
// count as numbers, not just decimal digits, and a single character outside the rule spoils a name
// whose other characters are fine, as "a" followed by an emoji shows.
TEST(SkillNames, LettersDigitsHyphensAndUnderscoresOfAnyScript) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"web-search_2", true}, {"caf\xC3\xA9", true},     {"\xD9\xA3", true},  // Arabic-Indic three (Nd)
      {"\xE2\x85\xAB", true},                                                  // Roman numeral twelve (Nl)
      {"\xC2\xBD", true},                                                      // one half (No)
      {"\xE6\x97\xA5\xE6\x9C\xAC", true},                                      // CJK letters
      {"", false},           {"a.b", false},           {"a b", false},        {"a/b", false},
      {"..", false},         {"a\\b", false},          {"a\xF0\x9F\x98\x80", false},  // emoji
      {"tab\t", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_skill_name(c.name), c.valid);
  }
}

// Saves go to disk and are read back through Node, so the two sides must agree on the folder
// layout: one folder per skill, with its text in SKILL.md.
TEST_F(Skills, SavedSkillsAreWhatTheNodeProgramListsAndReads) {
  test::Ipc ipc;
  EXPECT_EQ(outcome(ipc.call("save_skill", {{"name", "research"}, {"content", "Finds sources\nlong body"}})), "null");
  EXPECT_EQ(test::read_file(skills() / "research" / "SKILL.md"), "Finds sources\nlong body");
  // The second text is shorter than the first, so any bytes left over from an overwrite without
  // truncation would show in the comparison below.
  EXPECT_EQ(outcome(ipc.call("save_skill", {{"name", "research"}, {"content", "Short"}})), "null");
  EXPECT_EQ(test::read_file(skills() / "research" / "SKILL.md"), "Short");
  // Empty content is a legal document: the file must exist with zero bytes, and the listing below
  // then gives it a null description.
  EXPECT_EQ(outcome(ipc.call("save_skill", {{"name", "blank"}, {"content", ""}})), "null");
  EXPECT_TRUE(fs::exists(skills() / "blank" / "SKILL.md"));
  EXPECT_EQ(fs::file_size(skills() / "blank" / "SKILL.md"), 0u);
  // Nothing but the document is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(skills() / "research"), fs::directory_iterator()), 1);

  const std::string path = (skills() / "research" / "SKILL.md").string();
  // "blank" comes first although "research" was saved before it, so the order is not that of
  // saving. The description is "Short", the text of the second save, which shows that the list
  // reads the current file.
  EXPECT_EQ(outcome(ipc.call("list_skills")),
            R"([{"name":"blank","description":null,"version":null,"source":"user","path":")" +
                (skills() / "blank" / "SKILL.md").string() +
                R"(","enabled":true,"eligible":true,"gate":null},{"name":"research","description":"Short","version":null,"source":"user","path":")" +
                path + R"(","enabled":true,"eligible":true,"gate":null}])");
  EXPECT_EQ(outcome(ipc.call("get_skill", {{"name", "research"}})),
            R"({"name":"research","description":"Short","version":null,"source":"user","path":")" + path +
                R"(","enabled":true,"eligible":true,"gate":null,"frontmatter":{},"body":"Short"})");
  EXPECT_EQ(outcome(ipc.call("skill_rag_query", {{"userMessage", "do research now"}})),
            R"({"skills":["research"],"xml":"<skills><skill name=\"research\"/></skills>"})");

  EXPECT_EQ(outcome(ipc.call("delete_skill", {{"name", "research"}})), "null");
  EXPECT_FALSE(fs::exists(skills() / "research"));
  // This text names the skill and comes from the reading side; delete_skill words its own miss as
  // "Skill not found." without the name.
  EXPECT_EQ(outcome(ipc.call("get_skill", {{"name", "research"}})), "ERR:Skill not found: research");
}

// Covers two barriers in turn: the name rule, which stops separators and dots, and the handling of
// links, which a well-formed name can still run into.
TEST_F(Skills, SaveAndDeleteRefuseWhatCouldLeaveTheSkillsFolder) {
  test::Ipc ipc;
  for (const std::string name : {"", "a.b", "has space", "../escape", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome(ipc.call("save_skill", {{"name", name}, {"content", "x"}})), kRuleMessage);
    EXPECT_EQ(outcome(ipc.call("delete_skill", {{"name", name}})), "ERR:Invalid skill name.");
  }
  // "../escape" joined to the skills folder would land here, one level up, so this is the place
  // where a missed check would leave its trace.
  EXPECT_FALSE(fs::exists(korv_dir() / "escape"));

  // Links planted in the skills folder that lead elsewhere.
  test::TempDir outside;
  test::write_file(outside / "victim.md", "keep me");
  fs::create_directories(skills() / "inside");
  // Both planted links sit behind names that pass the rule. "away" is itself a link to a folder
  // outside, while "inside" is a real folder whose SKILL.md is a link to a file outside, so each
  // stops the save at a different step and gives a different message.
  fs::create_directory_symlink(outside.path(), skills() / "away");
  fs::create_symlink(outside / "victim.md", skills() / "inside" / "SKILL.md");
  auto away = ipc.call("save_skill", {{"name", "away"}, {"content", "evil"}});
  ASSERT_FALSE(away);
  EXPECT_TRUE(away.error().starts_with("Failed to create skill directory: ")) << away.error();
  auto inside = ipc.call("save_skill", {{"name", "inside"}, {"content", "evil"}});
  ASSERT_FALSE(inside);
  EXPECT_TRUE(inside.error().starts_with("Failed to write SKILL.md: ")) << inside.error();
  EXPECT_EQ(test::read_file(outside / "victim.md"), "keep me");
  // The victim file must still be the only entry: the refused save through "away" may not leave
  // even a new or temporary file in the outside folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);

  // A link that stays inside is a skill like any other.
  fs::create_directories(skills() / "real");
  // What counts is where the link ends, not that it is a link: this one resolves to a folder
  // within the skills folder, so the save goes through it.
  fs::create_directory_symlink(skills() / "real", skills() / "alias");
  EXPECT_EQ(outcome(ipc.call("save_skill", {{"name", "alias"}, {"content", "shared"}})), "null");
  EXPECT_EQ(test::read_file(skills() / "real" / "SKILL.md"), "shared");

  // Deleting the link removes the link, never what it points to.
  EXPECT_EQ(outcome(ipc.call("delete_skill", {{"name", "away"}})), "null");
  // symlink_status looks at the link itself. A plain exists() follows it and would also say false
  // for a link left behind with its target gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(skills() / "away")));
  EXPECT_EQ(test::read_file(outside / "victim.md"), "keep me");
}

// Separates the ways a delete can miss: no entry at all, an entry that is not a folder and must
// survive, and a link whose target is missing, which is answered like no entry.
TEST_F(Skills, DeleteReportsWhatItCouldNotRemove) {
  test::Ipc ipc;
  EXPECT_EQ(outcome(ipc.call("delete_skill", {{"name", "never"}})), "ERR:Skill not found.");
  test::write_file(skills() / "plain", "a file, not a skill folder");
  EXPECT_EQ(outcome(ipc.call("delete_skill", {{"name", "plain"}})), "ERR:Failed to delete skill: Not a directory");
  EXPECT_TRUE(fs::exists(skills() / "plain"));
  fs::create_symlink(skills() / "nowhere", skills() / "dangling");
  EXPECT_EQ(outcome(ipc.call("delete_skill", {{"name", "dangling"}})), "ERR:Skill not found.");

  // Links inside a skill folder are removed, not followed.
  test::TempDir outside;
  test::write_file(outside / "data.txt", "keep");
  test::write_file(skills() / "full" / "SKILL.md", "x");
  // A recursive delete that followed this link would empty the outside folder, so data.txt is the
  // witness for that.
  fs::create_directory_symlink(outside.path(), skills() / "full" / "refs");
  EXPECT_EQ(outcome(ipc.call("delete_skill", {{"name", "full"}})), "null");
  EXPECT_FALSE(fs::exists(skills() / "full"));
  EXPECT_EQ(test::read_file(outside / "data.txt"), "keep");
}

TEST_F(Skills, WithoutAHomeFolderNothingIsWritten) {
  // Takes the home folder away until the end of the test. The name "s" is valid, so the refusals
  // come from the missing home and not from the name rule.
  data::ScopedHomeFolder no_home(std::nullopt);
  test::Ipc ipc;
  EXPECT_EQ(outcome(ipc.call("save_skill", {{"name", "s"}, {"content", "x"}})), "ERR:Cannot determine home directory");
  EXPECT_EQ(outcome(ipc.call("delete_skill", {{"name", "s"}})), "ERR:Cannot determine home directory");
}

// Each row fixes the exact arguments Node receives and how its reply is unwrapped. A missing or
// null workspace adds no argument, whereas an empty string is passed on as an empty one. In the
// reply a non-null "data" wins even beside "success":false; without it the error text is used, or
// "Unknown error" if there is none. "success" itself must be present or the reply does not parse.
TEST_F(Skills, NodeCallsLeaveAnAbsentWorkspaceOutAndUnwrapByData) {
  struct Case {
    std::string command;
    Json args;
    std::string reply;
    std::vector<std::string> expected_args;
    std::string expected;
  };
  // Leaves out description and version, which must come back as null, and gives the gate keys as
  // b, a, which must come back sorted.
  const std::string summary =
      R"({"name":"n","source":"s","path":"/p","enabled":true,"eligible":true,"gate":{"b":1,"a":0}})";
  // The parse errors carry exact positions: {"error":"no"} is 14 characters long, and the missing
  // field is noticed at its closing brace. "not json" starts like null and breaks at its second
  // character. The name "a/b" reaches Node, since get_skill does not apply the rule that
  // save_skill and delete_skill do.
  const std::vector<Case> cases = {
      {"list_skills", {}, R"({"success":false,"data":[)" + summary + "]}", {"list-skills"},
       R"([{"name":"n","description":null,"version":null,"source":"s","path":"/p","enabled":true,"eligible":true,"gate":{"a":0,"b":1}}])"},
      {"list_skills", {{"workspaceDir", ""}}, R"({"success":true})", {"list-skills", ""}, "ERR:Unknown error"},
      {"list_skills", {{"workspaceDir", nullptr}}, R"({"error":"no"})", {"list-skills"},
       "ERR:Failed to parse response: missing field `success` at line 1 column 14"},
      {"get_skill", {{"name", "a/b"}, {"workspaceDir", "/w"}}, R"({"success":false,"error":"Skill not found"})",
       {"get-skill", "a/b", "/w"}, "ERR:Skill not found"},
      {"skill_rag_init", {}, R"({"success":true,"data":null,"error":"not indexed"})", {"skill-rag-init"},
       "ERR:not indexed"},
      {"skill_rag_init", {{"workspaceDir", ""}}, R"({"success":true,"data":42})", {"skill-rag-init", ""}, "42"},
      {"skill_rag_query", {{"userMessage", std::string(5000, 'q')}}, R"({"success":true,"data":{"skills":[],"xml":""}})",
       {"skill-rag-query", std::string(5000, 'q')}, R"({"skills":[],"xml":""})"},
      {"skill_rag_query", {{"userMessage", "m"}}, "not json", {"skill-rag-query", "m"},
       "ERR:Failed to parse response: expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters because one row carries a message of 5000.
    SCOPED_TRACE(c.command + " " + c.args.dump().substr(0, 60));
    std::vector<std::string> seen;
    // The fake writes to seen by reference, so it is declared after seen and goes away before it
    // at the end of each round.
    node::ScopedNodeRunner fake([&](const std::vector<std::string>& args) -> Result<std::string> {
      seen = test::read_node_args(args);
      return c.reply;
    });
    test::Ipc ipc;
    EXPECT_EQ(outcome(ipc.call(c.command, c.args)), c.expected);
    EXPECT_EQ(seen, c.expected_args);
  }
}


// The workspace folder that skill_rag_init hands the Node program, where
// another user (nobody) may write root's sticky folder on the way. The
// program gets the folder's own text and the program makes nothing: a folder
// below that user's link is refused on the walk before Node runs, and a
// folder that user swaps for a link to the user's private folder while Node
// runs is named in the answer. A folder of the user's own, there or not yet,
// goes to Node as it came.
TEST_F(Skills, TheSkillIndexFolderGoesAsItsTextAndASwapDuringTheCallIsSaidSo) {
  // Giving files to another user takes root, so under an ordinary account the test is skipped
  // rather than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  constexpr uid_t kNobody = 65534;
  test::TempDir tmp{"korv-skill-index"};
  ::chmod(tmp.path().c_str(), 0755);
  const fs::path priv = tmp / "private", share = tmp / "share";
  test::owned_folder(priv, 0, 0700);
  // Mode 01777 is that of a shared temporary folder: everyone may add entries, but the sticky bit
  // keeps ordinary users from renaming or removing those of others.
  test::owned_folder(share, 0, 01777);
  test::Ipc ipc;
  stand_in().clear_records();
  // Recording makes the absence of a launch provable: an empty record list below means that Node
  // was never started for this call.
  stand_in().set_script({{"record", true}});

  test::owned_link(share / "docs", priv, kNobody);
  // The refused path goes on below the link, yet the message names the link itself, the part of
  // the walk that belongs to the other user.
  EXPECT_EQ(outcome(ipc.call("skill_rag_init", {{"workspaceDir", (share / "docs" / "ws").string()}})),
            "ERR:" + (share / "docs").string() + " is a link of another user (" + test::name_of(kNobody) +
                ") in a shared folder");
  EXPECT_FALSE(fs::exists(priv / "ws"));
  EXPECT_TRUE(stand_in().records_for("skill-rag-init").empty()) << "Node ran behind a refused link";

  // The child waits at its start until the swap is done.
  const fs::path ws = share / "ws", aside = share / "ws-aside", go = tmp / "go";
  test::owned_folder(ws, kNobody, 0777);
  // Holding the child at its start opens a window in which the first check has passed and the call
  // has not yet answered.
  stand_in().set_script({{"record", true}, {"methods", {{"skill-rag-init", {{"wait_for_file", go.string()}}}}}});
  // The call blocks until the child ends, so it runs on its own thread while this one does the
  // swap.
  auto answer = std::async(std::launch::async,
                           [&] { return outcome(ipc.call("skill_rag_init", {{"workspaceDir", ws.string()}})); });
  // Must come before the swap. Once the child is on record the check ahead of the launch is over;
  // swapping earlier would test that check again instead of the one made afterwards.
  auto records = stand_in().wait_for_records("skill-rag-init", 1);
  fs::rename(ws, aside);
  test::owned_link(ws, priv, kNobody);
  // Releases the child only when the link is in place, so the check after the run is sure to meet
  // it.
  test::write_file(go, "");
  EXPECT_EQ(answer.get(), "ERR:The workspace folder " + ws.string() +
                              " was replaced while the skill index was being built (" + ws.string() +
                              " is a link of another user (" + test::name_of(kNobody) +
                              ") in a shared folder); the index may have been written elsewhere");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(test::read_argv(records[0]), (std::vector<std::string>{"skill-rag-init", ws.string()}));

  // Swapped for another folder of that user's: said so too.
  fs::remove(ws);
  // Puts the original folder back under its name; the remove before it took only the link, not the
  // private folder.
  fs::rename(aside, ws);
  // Without this the next child would find the file already there and run on without waiting for
  // the second swap.
  fs::remove(go);
  // Otherwise the record of the first child would satisfy the wait below before the second one had
  // started.
  stand_in().clear_records();
  answer = std::async(std::launch::async,
                      [&] { return outcome(ipc.call("skill_rag_init", {{"workspaceDir", ws.string()}})); });
  records = stand_in().wait_for_records("skill-rag-init", 1);
  fs::rename(ws, aside);
  // The new folder has the same path, owner and mode as the old one, so the swap has to be noticed
  // by which folder it is. The answer carries no reason in brackets, since no link is involved.
  test::owned_folder(ws, kNobody, 0777);
  test::write_file(go, "");
  EXPECT_EQ(answer.get(), "ERR:The workspace folder " + ws.string() +
                              " was replaced while the skill index was being built; the index may have been "
                              "written elsewhere");

  // The user's own folder, as it came (a relative text too), answered as Node answers.
  const fs::path own = tmp / "mine" / "ws";
  stand_in().set_script({{"record", true}});
  stand_in().clear_records();
  // Neither "mine" nor "ws" exists yet. The trailing slash has to arrive in the child's arguments
  // unchanged, so the text is not normalised on the way.
  EXPECT_EQ(outcome(ipc.call("skill_rag_init", {{"workspaceDir", own.string() + "/"}})), R"({"indexed":0})");
  EXPECT_EQ(test::read_file(own / "skill-index.json"), R"({"skills":[]})");
  records = stand_in().records_for("skill-rag-init");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(test::read_argv(records[0]), (std::vector<std::string>{"skill-rag-init", own.string() + "/"}));

  // Nothing is made here: a folder Node does not make stays missing.
  const fs::path never = tmp / "never" / "ws";
  stand_in().set_script(
      {{"record", true}, {"methods", {{"skill-rag-init", {{"reply", {{"success", true}, {"data", 7}}}}}}}});
  EXPECT_EQ(outcome(ipc.call("skill_rag_init", {{"workspaceDir", never.string()}})), "7");
  EXPECT_FALSE(fs::exists(tmp / "never"));
}

// The folders the other skill commands and an agent's turn hand the Node
// program as text are judged the same way: another user's link in root's
// sticky folder is refused before Node runs; the user's own link there goes
// to Node as it came.
TEST_F(Skills, TheWorkspaceTextsHandedToNodeAreJudgedOnTheWalk) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  constexpr uid_t kNobody = 65534;
  test::TempDir tmp{"korv-skill-workspace"};
  ::chmod(tmp.path().c_str(), 0755);
  const fs::path priv = tmp / "private", share = tmp / "share";
  test::owned_folder(priv, 0, 0700);
  test::owned_folder(share, 0, 01777);
  // The two links have the same target and differ only in their owner, so the different treatment
  // below can rest on nothing else.
  test::owned_link(share / "theirs", priv, kNobody);
  test::owned_link(share / "mine", priv, 0);
  const std::string refusal = (share / "theirs").string() + " is a link of another user (" +
                              test::name_of(kNobody) + ") in a shared folder";
  struct Row {
    std::string command, method;
    std::function<Json(const std::string&)> args;
  };
  const Row rows[] = {
      {"list_skills", "list-skills", [](const std::string& d) { return Json{{"workspaceDir", d}}; }},
      {"get_skill", "get-skill", [](const std::string& d) { return Json{{"name", "x"}, {"workspaceDir", d}}; }},
      {"skill_rag_query", "skill-rag-query",
       [](const std::string& d) { return Json{{"userMessage", "m"}, {"workspaceDir", d}}; }},
      {"send_agent_message", "send-agent-message",
       [](const std::string& d) {
         return Json{{"projectId", "p"}, {"topicId", "t"}, {"message", "m"}, {"workingDirectory", d}};
       }},
  };
  test::Ipc ipc;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    // The reply carries no data. That is enough, as the accepted call is judged by its recorded
    // arguments and its answer is ignored.
    stand_in().set_script({{"record", true}, {"methods", {{row.method, {{"reply", {{"success", true}}}}}}}});
    stand_in().clear_records();
    EXPECT_EQ(outcome(ipc.call(row.command, row.args((share / "theirs" / "ws").string()))), "ERR:" + refusal);
    EXPECT_TRUE(stand_in().records_for(row.method).empty());
    (void)ipc.call(row.command, row.args((share / "mine" / "ws").string()));
    auto records = stand_in().records_for(row.method);
    ASSERT_EQ(records.size(), 1u);
    const auto argv = test::read_argv(records[0]);
    // The folder is searched for rather than expected at a fixed index, because the commands place
    // it differently among their arguments.
    EXPECT_NE(std::find(argv.begin(), argv.end(), (share / "mine" / "ws").string()), argv.end());
  }
}

}  // namespace
}  // namespace korv::chat
