#include <gtest/gtest.h>

#include "node/rpc_worker.hpp"
#include "node_test_support.hpp"

namespace korv::node {
namespace {

class Passthrough : public test::NodeTest {
 protected:
  test::Ipc ipc;
};

using test::outcome;

TEST_F(Passthrough, InvokeApiAnswersTheRawOutputOfWhicheverRunnerServesTheMethod) {
  // A worker method: the worker's result, re-serialised compactly (keys sorted).
  EXPECT_EQ(outcome(ipc.call("invoke_api", R"({"args":["settings-kv-get","theme"]})")),
            Json(R"({"data":{"args":["theme"],"method":"settings-kv-get"},"success":true})").dump());
  EXPECT_EQ(stand_in().records().back()["mode"], "rpc");
  EXPECT_NE(worker_pid(WorkerSlot::General), 0);

  // Any other method: the one-shot child's standard output, as printed.
  stand_in().script("echo-args", {{"stdout", "{ \"b\": 1,\n \"a\": 2 }\n"}});
  // The answer is a text, so it comes back as a quoted JSON string: spaces, key order and the
  // final newline of the printed output are kept, with newlines and quotes escaped.
  EXPECT_EQ(outcome(ipc.call("invoke_api", R"({"args":["echo-args","x"]})")), Json("{ \"b\": 1,\n \"a\": 2 }\n").dump());
  EXPECT_EQ(stand_in().records().back()["mode"], "one-shot");

  // A failure envelope is still a successful command.
  EXPECT_EQ(outcome(ipc.call("invoke_api", R"({"args":[]})")),
            Json(R"({"success":false,"error":"No method given"})").dump());
  // Without the args key the call is refused; only the prefix is compared, so the wording of the
  // error is left open.
  EXPECT_EQ(outcome(ipc.call("invoke_api", "{}")).substr(0, 4), "ERR:");

  // The method name always travels on the command line, which would cut it
  // short at a NUL: refused by the caller's key. An argument after it goes
  // through a file and arrives whole.
  EXPECT_EQ(outcome(ipc.call("invoke_api", R"({"args":["echo\u0000args","x"]})")),
            "ERR:Failed to execute node: args[0] holds a NUL byte");
  stand_in().script("echo-args", {{"stdout", "fine"}});
  EXPECT_EQ(outcome(ipc.call("invoke_api", R"({"args":["echo-args","x\u0000y"]})")), Json("fine").dump());
}

TEST_F(Passthrough, StartupInitRunsOneShotAndUnwrapsDataFirst) {
  struct Case {
    Json knobs;
    std::string expected;
  };
  // Data is looked at before success: the second case answers [1,2] although success is false and
  // an error is given. Without data the error text is used, or "Unknown error" when there is none.
  // The text "ready" already fails at its first letter, hence column 1.
  const std::vector<Case> cases = {
      {Json::object(), R"({"projectId":"p 1","topicId":"t-2"})"},
      {{{"reply", {{"success", false}, {"data", {1, 2}}, {"error", "partial"}}}}, "[1,2]"},
      {{{"reply", {{"success", false}}}}, "ERR:Unknown error"},
      {{{"reply", {{"success", false}, {"error", "no project"}}}}, "ERR:no project"},
      {{{"stdout", "ready\n"}},
       "ERR:Failed to parse startup-batch response: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs.dump());
    stand_in().script("startup-batch", c.knobs);
    EXPECT_EQ(outcome(ipc.call("startup_init", R"({"projectId":"p 1","topicId":"t-2"})")), c.expected);
  }
  // Checks the records of the runs above together: both ids arrive as separate arguments, with the
  // space in "p 1" intact.
  for (auto& r : stand_in().records_for("startup-batch")) {
    EXPECT_EQ(r["mode"], "one-shot");
    EXPECT_EQ(r["argv"], Json({"startup-batch", "p 1", "t-2"}));
  }
}

TEST_F(Passthrough, StatusCommandsRelayTheWholeDocument) {
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"get_mcp_status", "mcp-status"},
      {"reload_mcp", "mcp-reload"},
      {"get_memory_health", "memory-health"},
      {"refresh_memory_health", "memory-health-refresh"},
  };
  for (const auto& [command, method] : commands) {
    SCOPED_TRACE(command);
    stand_in().script(method, {{"reply", {{"success", false}, {"error", "mcp down"}, {"extra", 1}}}});
    // The envelope is not unwrapped, so success false is no error here and the unknown key "extra"
    // survives.
    EXPECT_EQ(outcome(ipc.call(command)), R"({"error":"mcp down","extra":1,"success":false})");
    EXPECT_EQ(stand_in().records_for(method).back()["mode"], "one-shot");
    stand_in().script(method, {{"stdout", "[mcp] starting\n{\"success\":true}"}});
    // The "[" of "[mcp]" opens a JSON array, so parsing only fails at the "m" after it, in column
    // 2. The message names the method, not the command.
    EXPECT_EQ(outcome(ipc.call(command)),
              "ERR:Failed to parse " + method + " response: expected value at line 1 column 2");
  }
}

TEST_F(Passthrough, AuditAndLogCommands) {
  // audit_read goes through the general worker with the limit as text.
  EXPECT_EQ(outcome(ipc.call("audit_read")), R"({"entries":[],"limit":"200"})");
  EXPECT_EQ(outcome(ipc.call("audit_read", R"({"limit":null})")), R"({"entries":[],"limit":"200"})");
  // A missing limit and null both become 200, but 0 is a value of its own and must not be replaced
  // by the default.
  EXPECT_EQ(outcome(ipc.call("audit_read", R"({"limit":0})")), R"({"entries":[],"limit":"0"})");
  for (auto& r : stand_in().records_for("audit-read")) EXPECT_EQ(r["mode"], "rpc");
  stand_in().script("audit-read", {{"reply", {{"success", false}, {"data", "kept"}}}});
  // Data is answered even when success is false.
  EXPECT_EQ(outcome(ipc.call("audit_read")), R"("kept")");
  stand_in().script("audit-read", {{"reply", {{"success", true}, {"data", nullptr}}}});
  // Null data counts as no data, and with no error text in the reply the general message is used.
  EXPECT_EQ(outcome(ipc.call("audit_read")), "ERR:Unknown error");
  // The scripted line carries a fixed id that is not the request's, so the reply must be refused
  // and its result not handed out.
  stand_in().script("audit-read", {{"raw_line", R"({"id":5,"result":"x"})"}});
  EXPECT_EQ(outcome(ipc.call("audit_read")), "ERR:Persistent Node API worker response id did not match request");

  // audit_clear does not read the reply.
  stand_in().script("audit-clear", {{"reply", {{"success", false}, {"error", "locked"}}}});
  EXPECT_EQ(outcome(ipc.call("audit_clear")), "null");

  struct Case {
    Json reply;
    std::string expected;
  };
  // Here success must be the boolean true; the text "true" counts as a failure. Data that is not
  // text, such as 42, becomes an empty text. An error is used only when it is text, so "" gives a
  // bare "ERR:" while 3 gives "Unknown error".
  const std::vector<Case> logs = {
      {{{"success", true}, {"data", "line 1\nline 2"}}, R"("line 1\nline 2")"},
      {{{"success", true}, {"data", 42}}, R"("")"},
      {{{"success", true}}, R"("")"},
      {{{"success", false}, {"error", ""}}, "ERR:"},
      {{{"success", "true"}, {"error", "text flag"}}, "ERR:text flag"},
      {{{"success", false}, {"error", 3}}, "ERR:Unknown error"},
      {Json::array(), "ERR:Unknown error"},
  };
  for (const auto& c : logs) {
    SCOPED_TRACE(c.reply.dump());
    stand_in().script("read-log-file", {{"reply", c.reply}});
    EXPECT_EQ(outcome(ipc.call("read_log_file")), c.expected);
  }
  stand_in().script("read-log-file", {{"stdout", "nope"}});
  // The "n" of "nope" starts the word null, and the "o" in column 2 breaks it, hence "expected
  // ident" there.
  EXPECT_EQ(outcome(ipc.call("read_log_file")), "ERR:Parse error: expected ident at line 1 column 2");
}

}  // namespace
}  // namespace korv::node
