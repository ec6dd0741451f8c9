// The agents commands through the program's command table, the real
// dispatcher and the stand-in Node program run by the real node.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agents_test_support.hpp"
#include "platform/opener.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace korv::agents {
namespace {

namespace fs = std::filesystem;
using test::outcome;

// A stand-in xdg-open first on a search path of its own: it appends its
// arguments (one JSON array per line) to a record file and exits with the
// status in the file "status" beside it (0 when absent).
class OpenerStandIn {
 public:
  OpenerStandIn() {
    test::write_file(bin_ / "xdg-open",
                     "#!/bin/sh\n"
                     "node -e 'require(\"fs\").appendFileSync(process.argv[1], JSON.stringify(process.argv.slice(2)) + "
                     "\"\\n\")' \"" + record().string() + "\" \"$@\"\n"
                     "exit $(cat \"" + (dir_ / "status").string() + "\" 2>/dev/null || echo 0)\n");
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    opener_.emplace(std::make_shared<opener::DesktopOpener>(
        std::vector<opener::DesktopOpener::Candidate>{{"xdg-open"}}, bin_.string()));
  }
  fs::path record() const { return dir_ / "opened.jsonl"; }
  void exit_with(int status) { test::write_file(dir_ / "status", std::to_string(status)); }
  void remove_program() { fs::remove(bin_ / "xdg-open"); }
  // The argument lists seen, waiting (bounded) until `count` are in.
  std::vector<Json> calls(std::size_t count) const {
    std::vector<Json> out;
    test::wait_until([&] {
      out.clear();
      std::ifstream in(record());
      std::string line;
      while (std::getline(in, line)) out.push_back(Json::parse(line));
      return out.size() >= count;
    });
    return out;
  }

 private:
  test::TempDir dir_{"korv-opener"};
  fs::path bin_ = dir_.path() / "bin";
  std::optional<opener::ScopedOpener> opener_;
};

class AgentCommands : public test::AgentsTest {
 protected:
  // The argument list of the only call of `method` so far, as the Node
  // program read it, with every argument the caller staged itself (a file
  // of its own, not the Node runner's "kvmsg_" spill of every text) written
  // "@kvmsg:" + the file's content (and every file's mode checked).
  std::vector<std::string> argv_of(const std::string& method) {
    auto calls = stand_in().records_for(method);
    if (calls.size() != 1) return {"calls: " + std::to_string(calls.size())};
    std::vector<std::string> argv;
    const Json& c = calls[0];
    for (std::size_t i = 0; i < c["argv"].size(); ++i) {
      const std::string at = std::to_string(i);
      const std::string raw = c["rawArgv"][i];
      const bool staged =
          raw.starts_with("@kvmsg:") && !fs::path(raw.substr(7)).filename().string().starts_with("kvmsg_");
      if (c["kvmsg"].contains(at) && c["kvmsgMode"].value(at, "") != "600")
        ADD_FAILURE() << method << " passed a file of mode " << c["kvmsgMode"];
      if (staged) {
        const Json& content = c["kvmsg"][at];
        argv.push_back("@kvmsg:" + (content.is_string() ? content.get<std::string>() : "<unreadable>"));
      } else {
        argv.push_back(c["argv"][i].get<std::string>());
      }
    }
    return argv;
  }
  // The staged file's path of the only call of `method`, argument `index`.
  fs::path staged_path(const std::string& method, std::size_t index) {
    auto calls = stand_in().records_for(method);
    if (calls.empty()) return {};
    return fs::path(calls[0]["rawArgv"][index].get<std::string>().substr(7));
  }
  test::Ipc ipc;
};

using Argv = std::vector<std::string>;

TEST_F(AgentCommands, EveryCommandReachesItsMethodWithItsArgumentsInOrder) {
  OpenerStandIn opener;
  const std::string long_task(8001, 't');
  const struct {
    const char* command;
    Json args;
    const char* method;
    Argv argv;
  } cases[] = {
      {"agent_list", {}, "agent-list", {"agent-list"}},
      {"agent_create", {{"request", {{"name", "Ada"}, {"model", "m"}, {"persona", "p"}}}}, "agent-create",
       {"agent-create", "Ada", "m", "p", "", "", "", "", "", "", "", ""}},
      {"agent_create",
       {{"request",
         {{"name", ""}, {"model", ""}, {"persona", ""}, {"title", "T"}, {"role", "R"}, {"provider", "P"},
          {"allowedTools", {"web", "files"}}, {"avatarUrl", "a.png"}, {"gender", "G"}, {"voice", "V"}, {"preset", true},
          {"heygenAvatarId", "ignored"}, {"referenceFiles", {"ignored"}}}}},
       "agent-create",
       {"agent-create", "", "", "", R"(["web","files"])", "R", "P", "a.png", "G", "V", "T", "true"}},
      {"agent_create",
       {{"request",
         {{"name", "n"}, {"model", "m"}, {"persona", "p"}, {"allowedTools", Json::array()}, {"role", ""},
          {"preset", false}, {"title", nullptr}}}},
       "agent-create", {"agent-create", "n", "m", "p", "[]", "", "", "", "", "", "", ""}},
      {"agent_update", {{"request", {{"id", "a1"}}}}, "agent-update",
       {"agent-update", "a1", "", "", "", "", "", "", "", "", "", "", ""}},
      {"agent_update",
       {{"request",
         {{"id", "a1"}, {"name", "N"}, {"title", "T"}, {"model", "M"}, {"persona", "P"}, {"provider", "Pr"},
          {"allowedTools", {"x"}}, {"avatarUrl", "@kvmsg:/etc/passwd"}, {"gender", "G"}, {"voice", "V"},
          {"referenceFiles", {"a.md", "b.md"}}, {"heygenAvatarVariants", {{"b", 1}, {"a", {{"d", 1}, {"c", 2}}}}},
          {"role", "ignored"}, {"preset", true}}}},
       "agent-update",
       {"agent-update", "a1", "M", "Pr", "P", R"(["x"])", "@kvmsg:/etc/passwd", "G", "V", "T", "N",
        R"(["a.md","b.md"])", R"({"a":{"c":2,"d":1},"b":1})"}},
      {"agent_update", {{"request", {{"id", "a1"}, {"heygenAvatarVariants", nullptr}, {"referenceFiles", nullptr}}}},
       "agent-update", {"agent-update", "a1", "", "", "", "", "", "", "", "", "", "", ""}},
      {"agent_delete", {{"id", ""}}, "agent-delete", {"agent-delete", ""}},
      {"agents_write_local", {{"businessId", ""}, {"agents", nullptr}}, "agents-write-local",
       {"agents-write-local", "", "@kvmsg:null"}},
      {"agents_write_local", {{"businessId", "b1"}, {"agents", {{"z", 1}, {"a", {1, 2}}}}}, "agents-write-local",
       {"agents-write-local", "b1", R"(@kvmsg:{"a":[1,2],"z":1})"}},
      {"agent_history", {{"agentId", " a1 "}}, "agent-history", {"agent-history", " a1 "}},
      {"agent_clear_history", {{"agentId", ""}}, "agent-clear-history", {"agent-clear-history", ""}},
      {"agent_dispatch", {{"agentId", "a1"}, {"task", " Plan \n"}}, "agent-dispatch", {"agent-dispatch", "a1", " Plan \n"}},
      {"agent_dispatch", {{"agentId", "a1"}, {"task", long_task}}, "agent-dispatch",
       {"agent-dispatch", "a1", "@kvmsg:" + long_task}},
      {"agent_dispatch_structured", {{"agentId", "a1"}, {"task", "@kvmsg:/etc/passwd"}}, "agent-dispatch-structured",
       {"agent-dispatch-structured", "a1", "@kvmsg:/etc/passwd"}},
      {"agent_dispatch_structured_with_images", {{"agentId", "a1"}, {"task", "T"}, {"imagePaths", Json::array()}},
       "agent-dispatch-structured", {"agent-dispatch-structured", "a1", "T"}},
      {"reference_files_list", {}, "reference-files-list", {"reference-files-list"}},
      {"reference_files_read", {{"filename", "../a.md"}}, "reference-files-read", {"reference-files-read", "../a.md"}},
      {"reference_files_write", {{"filename", "a.md"}, {"content", "# A"}}, "reference-files-write",
       {"reference-files-write", "a.md", "# A"}},
      {"reference_files_write", {{"filename", "b.md"}, {"content", long_task}}, "reference-files-write",
       {"reference-files-write", "b.md", "@kvmsg:" + long_task}},
      {"reference_files_delete", {{"filename", "a.md"}}, "reference-files-delete", {"reference-files-delete", "a.md"}},
      {"reference_files_folder", {}, "reference-files-folder", {"reference-files-folder"}},
      {"reference_files_open_folder", {}, "reference-files-folder", {"reference-files-folder"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    stand_in().clear_records();
    ipc.call(c.command, c.args);
    EXPECT_EQ(argv_of(c.method), c.argv);
    EXPECT_EQ(staged_files(), std::vector<std::string>{}) << "a staging file outlived its call";
  }
}

TEST_F(AgentCommands, RosterHistoryAndFilesRoundTripThroughTheNodeProgram) {
  auto created = ipc.call("agent_create", {{"request", {{"name", "Ada"}, {"model", "m"}, {"persona", "p"},
                                                        {"allowedTools", {"web"}}, {"preset", true}}}});
  ASSERT_TRUE(created) << created.error();
  const Json agent = Json::parse(*created);
  const std::string id = agent["id"];
  EXPECT_EQ(agent.dump(), Json({{"id", id}, {"name", "Ada"}, {"model", "m"}, {"persona", "p"}, {"allowedTools", {"web"}},
                                {"preset", true}, {"createdAt", agent["createdAt"]}}).dump());
  auto updated = ipc.call("agent_update", {{"request", {{"id", id}, {"title", "CFO"}, {"referenceFiles", {"a.md"}}}}});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(outcome(ipc.call("agent_list")), "[" + *updated + "]");
  // Answered in declared order, whatever order the Node program used.
  EXPECT_TRUE(updated->starts_with(R"({"id":")" + id + R"(","name":"Ada","title":"CFO","model":"m","persona":"p")"))
      << *updated;

  EXPECT_EQ(outcome(ipc.call("agent_dispatch", {{"agentId", id}, {"task", "Close the books"}})),
            R"("Ada handled: Close the books")");
  auto history = ipc.call("agent_history", {{"agentId", id}});
  ASSERT_TRUE(history) << history.error();
  const Json entries = Json::parse(*history);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["task"], "Close the books");
  EXPECT_EQ(outcome(ipc.call("agent_clear_history", {{"agentId", id}})), "null");
  EXPECT_EQ(outcome(ipc.call("agent_history", {{"agentId", id}})), "[]");

  auto written = ipc.call("reference_files_write", {{"filename", "a.md"}, {"content", "# Notes"}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(written->starts_with(R"({"filename":"a.md","size":7,"modified":")")) << *written;
  EXPECT_EQ(outcome(ipc.call("reference_files_list")), "[" + *written + "]");
  EXPECT_EQ(outcome(ipc.call("reference_files_read", {{"filename", "a.md"}})), R"("# Notes")");
  EXPECT_EQ(outcome(ipc.call("reference_files_delete", {{"filename", "a.md"}})), "true");
  EXPECT_EQ(outcome(ipc.call("reference_files_delete", {{"filename", "a.md"}})), "false");
  EXPECT_EQ(outcome(ipc.call("agent_delete", {{"id", id}})), "null");
  EXPECT_EQ(outcome(ipc.call("agent_list")), "[]");
}

TEST_F(AgentCommands, RecordsAreAnsweredInDeclaredOrderInEitherForm) {
  const char* expected = R"({"id":"a1","name":"n","model":"m","persona":"p","preset":true,"createdAt":"c"})";
  stand_in().script("agent-list",
                    {{"reply", {{"success", true},
                                {"data", {{{"createdAt", "c"}, {"preset", true}, {"persona", "p"}, {"model", "m"},
                                           {"name", "n"}, {"id", "a1"}, {"title", nullptr}, {"unknown", 1}},
                                          {"a1", "n", nullptr, "m", nullptr, "p", nullptr, nullptr, nullptr, nullptr,
                                           nullptr, true, nullptr, nullptr, nullptr, nullptr, "c"}}}}}});
  EXPECT_EQ(outcome(ipc.call("agent_list")), std::string("[") + expected + "," + expected + "]");
  // The stand-in's own records in the positional form.
  stand_in().script("agent-create", {{"form", "array"}});
  auto created = ipc.call("agent_create", {{"request", {{"name", "n"}, {"model", "m"}, {"persona", "p"}}}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(created->starts_with(R"({"id":")")) << *created;
  stand_in().script("reference-files-write", {{"form", "array"}, {"extra", {{"ignored", true}}}});
  EXPECT_TRUE(outcome(ipc.call("reference_files_write", {{"filename", "x.md"}, {"content", "abc"}}))
                  .starts_with(R"({"filename":"x.md","size":3,"modified":")"));
  stand_in().script("agent-history", {{"reply", {{"success", true}, {"data", {{"1", "k", "r", "t"}}}}}});
  EXPECT_EQ(outcome(ipc.call("agent_history", {{"agentId", "a"}})), R"([{"id":"1","task":"k","result":"r","timestamp":"t"}])");
}

TEST_F(AgentCommands, RequestsAreReadFromTheParsedPayload) {
  const struct {
    const char* command;
    const char* payload;
    const char* expected;  // the argument error, or the argv of the call after "ARGV:"
  } cases[] = {
      {"agent_create", "{}",
       "ERR:invalid args `request` for command `agent_create`: command agent_create missing required key request"},
      {"agent_create", R"({"request":"Ada"})",
       R"(ERR:invalid args `request` for command `agent_create`: invalid type: string "Ada", expected struct CreateAgentRequest)"},
      {"agent_update", R"({"request":null})",
       "ERR:invalid args `request` for command `agent_update`: invalid type: null, expected struct UpdateAgentRequest"},
      {"agent_create", R"({"request":{"persona":"p"}})",
       "ERR:invalid args `request` for command `agent_create`: missing field `name`"},
      {"agent_update", R"({"request":{"name":"x"}})",
       "ERR:invalid args `request` for command `agent_update`: missing field `id`"},
      {"agent_create", R"({"request":{"name":"n","model":"m","persona":"p","preset":"true"}})",
       R"(ERR:invalid args `request` for command `agent_create`: invalid type: string "true", expected a boolean)"},
      {"agent_create", R"({"request":{"voice":1,"name":2}})",
       "ERR:invalid args `request` for command `agent_create`: invalid type: integer `2`, expected a string"},
      {"agent_create", R"({"request":{"name":"first","name":"last","model":"m","persona":"p"}})",
       "ARGV:agent-create last m p        "},
      {"agent_create", R"({"request":["n",null,"m","p",null,null,["a"],null,null,null,true]})",
       R"(ARGV:agent-create n m p ["a"]       true)"},
      {"agent_update", R"({"request":["a1",null,null,null,null,null,null,null,null,null,null]})",
       "ERR:invalid args `request` for command `agent_update`: invalid length 11, expected struct UpdateAgentRequest "
       "with 12 elements"},
      {"agent_dispatch", R"({"agentId":"a","task":5})",
       "ERR:invalid args `task` for command `agent_dispatch`: invalid type: integer `5`, expected a string"},
      {"agent_dispatch_structured_with_images", R"({"agentId":"a","task":"t","imagePaths":"a.png"})",
       R"(ERR:invalid args `imagePaths` for command `agent_dispatch_structured_with_images`: invalid type: string "a.png", expected a sequence)"},
      {"agents_write_local", R"({"businessId":"b"})",
       "ERR:invalid args `agents` for command `agents_write_local`: command agents_write_local missing required key agents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    stand_in().clear_records();
    auto answer = ipc.call_text(c.command, c.payload);
    std::string expected = c.expected;
    if (expected.starts_with("ARGV:")) {
      std::string joined;
      for (const auto& a : argv_of("agent-create")) joined += (joined.empty() ? "" : " ") + a;
      EXPECT_EQ("ARGV:" + joined, expected);
    } else {
      EXPECT_EQ(outcome(answer), expected);
      EXPECT_TRUE(stand_in().records().empty()) << "a refused call reached the Node program";
    }
  }
}

TEST_F(AgentCommands, RepliesAreCheckedTheSameWayByEveryCommand) {
  OpenerStandIn opener;
  const struct {
    const char* command;
    Json args;
    const char* method;
    const char* without_data;  // the answer to {"success":true}
  } commands[] = {
      {"agent_list", {}, "agent-list", "ERR:Failed to deserialize agents: invalid type: null, expected a sequence"},
      {"agent_create", {{"request", {{"name", "n"}, {"model", "m"}, {"persona", "p"}}}}, "agent-create",
       "ERR:Failed to deserialize agent: invalid type: null, expected struct AgentRecord"},
      {"agent_update", {{"request", {{"id", "a"}}}}, "agent-update",
       "ERR:Failed to deserialize agent: invalid type: null, expected struct AgentRecord"},
      {"agent_delete", {{"id", "a"}}, "agent-delete", "null"},
      {"agents_write_local", {{"businessId", "b"}, {"agents", Json::array()}}, "agents-write-local", "0"},
      {"agent_history", {{"agentId", "a"}}, "agent-history",
       "ERR:Failed to deserialize history: invalid type: null, expected a sequence"},
      {"agent_clear_history", {{"agentId", "a"}}, "agent-clear-history", "null"},
      {"agent_dispatch", {{"agentId", "a"}, {"task", "t"}}, "agent-dispatch", R"("")"},
      {"agent_dispatch_structured", {{"agentId", "a"}, {"task", "t"}}, "agent-dispatch-structured", R"("")"},
      {"agent_dispatch_structured_with_images", {{"agentId", "a"}, {"task", "t"}, {"imagePaths", Json::array()}},
       "agent-dispatch-structured", R"("")"},
      {"reference_files_list", {}, "reference-files-list",
       "ERR:Failed to deserialize reference files: invalid type: null, expected a sequence"},
      {"reference_files_read", {{"filename", "a"}}, "reference-files-read", R"("")"},
      {"reference_files_write", {{"filename", "a"}, {"content", std::string(9000, 'c')}}, "reference-files-write",
       "ERR:Failed to deserialize reference file info: invalid type: null, expected struct ReferenceFileInfo"},
      {"reference_files_delete", {{"filename", "a"}}, "reference-files-delete", "false"},
      {"reference_files_folder", {}, "reference-files-folder", R"("")"},
      {"reference_files_open_folder", {}, "reference-files-folder", "null"},
  };
  const struct {
    const char* name;
    const char* stdout_text;
    int exit_code;
    const char* expected;  // nullptr: the command's own answer without data
  } replies[] = {
      {"success true without data", R"({"success":true})", 0, nullptr},
      {"success false without error", R"({"success":false})", 0, "ERR:Unknown error"},
      {"success false with an empty error", R"({"success":false,"error":""})", 0, "ERR:"},
      {"success as the text true", R"({"success":"true","error":"x","data":[]})", 0, "ERR:x"},
      {"an error that is not a text", R"({"success":false,"error":{"code":1}})", 0, "ERR:Unknown error"},
      {"a log line before the envelope", "[Node] ready\n{\"success\":true}", 0,
       "ERR:Failed to parse response: expected value at line 1 column 2"},
      {"a failed child", "partial", 3, "ERR:Node process failed with code Some(3):\nSTDOUT: partial\nSTDERR: "},
  };
  for (const auto& c : commands) {
    for (const auto& r : replies) {
      const bool worker = std::string_view(c.method) == "agent-list";
      if (worker && r.exit_code != 0) continue;  // the worker's answer is always one JSON value
      SCOPED_TRACE(std::string(c.command) + ": " + r.name);
      if (worker) {
        auto parsed = json::parse(r.stdout_text);
        if (!parsed) continue;  // a log line cannot reach a worker's answer
        stand_in().script(c.method, {{"reply", *parsed}});
      } else {
        stand_in().script(c.method, {{"stdout", r.stdout_text}, {"exit_code", r.exit_code}});
      }
      EXPECT_EQ(outcome(ipc.call(c.command, c.args)), r.expected ? r.expected : c.without_data);
      EXPECT_EQ(staged_files(), std::vector<std::string>{});
    }
    stand_in().script(c.method, Json());
  }
}

TEST_F(AgentCommands, CountsAndTextsAreTakenOnlyWhenTheyHaveTheirKind) {
  const struct {
    const char* command;
    Json args;
    const char* method;
    Json data;
    const char* expected;
  } cases[] = {
      {"agents_write_local", {{"businessId", "b"}, {"agents", Json::array()}}, "agents-write-local", {{"count", 3}}, "3"},
      {"agents_write_local", {{"businessId", "b"}, {"agents", Json::array()}}, "agents-write-local",
       {{"count", 18446744073709551615ull}}, "18446744073709551615"},
      {"agents_write_local", {{"businessId", "b"}, {"agents", Json::array()}}, "agents-write-local", {{"count", 3.5}}, "0"},
      {"agents_write_local", {{"businessId", "b"}, {"agents", Json::array()}}, "agents-write-local", {{"count", 3.0}}, "0"},
      {"agents_write_local", {{"businessId", "b"}, {"agents", Json::array()}}, "agents-write-local", {{"count", -1}}, "0"},
      {"agents_write_local", {{"businessId", "b"}, {"agents", Json::array()}}, "agents-write-local", {{"count", "3"}}, "0"},
      {"agents_write_local", {{"businessId", "b"}, {"agents", Json::array()}}, "agents-write-local", Json::array({3}), "0"},
      {"agent_dispatch", {{"agentId", "a"}, {"task", "t"}}, "agent-dispatch", {{"message", "Done"}}, R"("Done")"},
      {"agent_dispatch", {{"agentId", "a"}, {"task", "t"}}, "agent-dispatch", "Done", R"("")"},
      {"agent_dispatch", {{"agentId", "a"}, {"task", "t"}}, "agent-dispatch", {{"message", 5}}, R"("")"},
      {"reference_files_read", {{"filename", "a"}}, "reference-files-read", 5, R"("")"},
      {"reference_files_read", {{"filename", "a"}}, "reference-files-read", {{"content", "x"}}, R"("")"},
      {"reference_files_delete", {{"filename", "a"}}, "reference-files-delete", "true", "false"},
      {"reference_files_delete", {{"filename", "a"}}, "reference-files-delete", {{"deleted", true}}, "false"},
      {"agent_delete", {{"id", "a"}}, "agent-delete", {{"anything", 1}}, "null"},
      {"reference_files_list", {}, "reference-files-list", Json::array(), "[]"},
      {"reference_files_list", {}, "reference-files-list", {{{"filename", "a"}, {"size", "1"}, {"modified", "m"}}},
       R"(ERR:Failed to deserialize reference files: invalid type: string "1", expected u64)"},
      {"agent_list", {}, "agent-list", {{{"id", "a"}}},
       "ERR:Failed to deserialize agents: missing field `name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.data.dump());
    // Written by this side: node would round a count above 2^53.
    if (std::string_view(c.method) == "agent-list")
      stand_in().script(c.method, {{"reply", {{"success", true}, {"data", c.data}}}});
    else
      stand_in().script(c.method, {{"stdout", Json({{"success", true}, {"data", c.data}}).dump()}});
    EXPECT_EQ(outcome(ipc.call(c.command, c.args)), c.expected);
  }
}

TEST_F(AgentCommands, StagingFilesLiveExactlyAsLongAsTheirCall) {
  const std::string three_byte = [] {
    std::string s;
    for (int i = 0; i < 2700; ++i) s += "\xE2\x82\xAC";
    return s;
  }();
  const struct {
    const char* name;
    const char* command;
    Json args;
    const char* method;
    std::size_t index;
    const char* label;
    std::string text;
    bool staged;
  } cases[] = {
      {"8000 bytes inline", "agent_dispatch", {{"agentId", "a"}}, "agent-dispatch", 2, "", std::string(8000, 'x'), false},
      {"8001 bytes staged", "agent_dispatch", {{"agentId", "a"}}, "agent-dispatch", 2, "agent_dispatch_task",
       std::string(8001, 'x'), true},
      {"8100 bytes in 2700 characters", "agent_dispatch_structured", {{"agentId", "a"}}, "agent-dispatch-structured", 2,
       "agent_dispatch_structured_task", three_byte, true},
      {"avatar of a create", "agent_create", {}, "agent-create", 7, "avatar_create", std::string(8001, 'v'), true},
      {"avatar of an update", "agent_update", {}, "agent-update", 6, "avatar_update", std::string(8001, 'v'), true},
      {"reference content", "reference_files_write", {{"filename", "a.md"}}, "reference-files-write", 2, "ref_write",
       std::string(9000, 'r'), true},
  };
  for (bool node_fails : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (node_fails ? ", the Node call failing" : ""));
      stand_in().reset();
      if (node_fails) stand_in().script(c.method, {{"stdout", "crashed"}, {"exit_code", 1}});
      Json args = c.args;
      if (std::string_view(c.command) == "agent_create")
        args["request"] = {{"name", "n"}, {"model", "m"}, {"persona", "p"}, {"avatarUrl", c.text}};
      else if (std::string_view(c.command) == "agent_update")
        args["request"] = {{"id", "a"}, {"avatarUrl", c.text}};
      else if (std::string_view(c.command) == "reference_files_write")
        args["content"] = c.text;
      else
        args["task"] = c.text;
      auto answer = ipc.call(c.command, args);
      if (node_fails) {
        EXPECT_TRUE(outcome(answer).starts_with("ERR:Node process failed with code Some(1)")) << outcome(answer);
      }
      auto calls = stand_in().records_for(c.method);
      ASSERT_EQ(calls.size(), 1u);
      const std::string arg = calls[0]["rawArgv"][c.index];
      if (!c.staged) {
        // Not staged: the Node runner's own spill file carries it.
        EXPECT_TRUE(fs::path(arg.substr(7)).filename().string().starts_with("kvmsg_")) << arg.substr(0, 60);
        EXPECT_EQ(calls[0]["argv"][c.index], c.text);
        continue;
      }
      const fs::path file = staged_path(c.method, c.index);
      EXPECT_EQ(file.parent_path(), staging_dir());
      EXPECT_TRUE(file.filename().string().starts_with(std::string("kv_") + c.label + "_" + std::to_string(::getpid()) + "_"))
          << file;
      EXPECT_EQ(calls[0]["kvmsg"][std::to_string(c.index)], c.text);
      EXPECT_EQ(calls[0]["kvmsgMode"][std::to_string(c.index)], "600");
      EXPECT_FALSE(fs::exists(file)) << "still there after the answer";
    }
  }
}

TEST_F(AgentCommands, AStagingFolderThatCannotBeWrittenSendsTheTextInline) {
  test::write_file(staging_dir(), "not a folder");
  const std::string task(9000, 'x');
  stand_in().script("agent-dispatch", {{"reply", {{"success", true}, {"data", {{"message", "ok"}}}}}});
  EXPECT_EQ(outcome(ipc.call("agent_dispatch", {{"agentId", "a"}, {"task", task}})), R"("ok")");
  auto calls = stand_in().records_for("agent-dispatch");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"][2], task);
  // A text that names a file never travels as a file name: the Node
  // runner's own spill file carries it.
  stand_in().clear_records();
  EXPECT_EQ(outcome(ipc.call("agent_dispatch", {{"agentId", "a"}, {"task", "@kvmsg:/etc/passwd"}})), R"("ok")");
  calls = stand_in().records_for("agent-dispatch");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["kvmsg"]["2"], "@kvmsg:/etc/passwd");
}

TEST_F(AgentCommands, TheAgentsMirrorIsAPrivateFileOfItsOwnThatIsGoneAfterTheCall) {
  const Json payload = {{"agents", {{{"name", "Ada"}}, {{"name", "Bo"}}}}, {"version", 2}};
  for (bool node_fails : {false, true}) {
    SCOPED_TRACE(node_fails ? "the Node call failing" : "the Node call succeeding");
    stand_in().reset();
    if (node_fails) stand_in().script("agents-write-local", {{"stdout", "no"}, {"exit_code", 2}});
    auto answer = ipc.call("agents_write_local", {{"businessId", "b1"}, {"agents", payload}});
    EXPECT_EQ(outcome(answer), node_fails ? "ERR:Node process failed with code Some(2):\nSTDOUT: no\nSTDERR: " : "2");
    auto calls = stand_in().records_for("agents-write-local");
    ASSERT_EQ(calls.size(), 1u);
    const std::string arg = calls[0]["rawArgv"][2];
    ASSERT_TRUE(arg.starts_with("@kvmsg:")) << arg;
    const fs::path file = arg.substr(7);
    const char* tmpdir = std::getenv("TMPDIR");
    EXPECT_EQ(file.parent_path(), fs::path(tmpdir && *tmpdir ? tmpdir : "/tmp"));
    EXPECT_TRUE(file.filename().string().starts_with("kv_agents_mirror_")) << file;
    EXPECT_TRUE(file.filename().string().ends_with(".tmp")) << file;
    EXPECT_EQ(calls[0]["kvmsg"]["2"], R"({"agents":[{"name":"Ada"},{"name":"Bo"}],"version":2})");
    EXPECT_EQ(calls[0]["kvmsgMode"]["2"], "600");
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(AgentCommands, OpeningTheFolderStartsTheOpenerAndAnswersAtOnce) {
  OpenerStandIn opener;
  EXPECT_EQ(outcome(ipc.call("reference_files_open_folder")), "null");
  stand_in().script("reference-files-folder", {{"reply", {{"success", true}, {"data", 7}}}});
  EXPECT_EQ(outcome(ipc.call("reference_files_folder")), R"("")");
  opener.exit_with(4);  // the opener's own failure is not the command's
  EXPECT_EQ(outcome(ipc.call("reference_files_open_folder")), "null");
  const auto calls = opener.calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], Json::array({(korv_dir() / "agents-stand-in" / "reference").string()}));
  EXPECT_EQ(calls[1], Json::array({""}));

  opener.remove_program();
  EXPECT_EQ(outcome(ipc.call("reference_files_open_folder")),
            "ERR:Failed to open folder: No such file or directory (tried xdg-open)");
  stand_in().script("reference-files-folder", {{"reply", {{"success", false}, {"error", "No folder"}}}});
  EXPECT_EQ(outcome(ipc.call("reference_files_open_folder")), "ERR:No folder");
}

}  // namespace
}  // namespace korv::agents
