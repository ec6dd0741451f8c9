#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include "core/process.hpp"
#include "node_test_support.hpp"
#include "platform/opener.hpp"
#include "support/ipc_harness.hpp"
#include "support/loopback_port.hpp"
#include "support/temp_dir.hpp"

namespace korv::dispatch {
void register_commands(CommandTable&);
}
namespace korv::node {
void register_commands(CommandTable&);
}

namespace korv::node {
namespace {
namespace fs = std::filesystem;
using namespace std::string_literals;

class Admin : public test::NodeTest {
 protected:
  test::Ipc ipc;
  fs::path config() const { return data_dir() / "config.json"; }
};

using test::outcome;

TEST_F(Admin, McpServerListLivesUnderItsKeyAndKeepsEveryOtherKey) {
  EXPECT_EQ(outcome(ipc.call("get_mcp_servers")), "[]");  // no file yet

  EXPECT_EQ(outcome(ipc.call("save_mcp_servers", R"({"servers":[{"id":"pod","url":"https://x","enabled":true}]})")),
            R"("MCP servers saved")");
  EXPECT_EQ(test::read_file(config()),
            "{\n  \"mcpServers\": [\n    {\n      \"enabled\": true,\n      \"id\": \"pod\",\n      \"url\": \"https://x\"\n"
            "    }\n  ]\n}");
  EXPECT_EQ(outcome(ipc.call("get_mcp_servers")), R"([{"enabled":true,"id":"pod","url":"https://x"}])");

  test::write_file(config(), R"({"zeta":1,"activeBusinessId":"b1","mcpServers":[1]})");
  ASSERT_TRUE(ipc.call("save_mcp_servers", R"({"servers":null})"));
  EXPECT_EQ(Json::parse(test::read_file(config())), Json::parse(R"({"activeBusinessId":"b1","mcpServers":null,"zeta":1})"));
  EXPECT_EQ(outcome(ipc.call("get_mcp_servers")), "null");  // a stored null stays null
}

TEST_F(Admin, AConfigFileThatIsNotAnObjectIsNeverReplaced) {
  struct Case {
    std::string content;
    std::string get;
    std::string save_prefix;
  };
  const std::vector<Case> cases = {
      {"{ not json", "[]", "ERR:Failed to read config: "},
      {"[1,2,3]", "[]", "ERR:Failed to write config: config.json does not hold a JSON object"},
      {"\xEF\xBB\xBF{\"mcpServers\":[\"bom\"]}", R"(["bom"])", R"("MCP servers saved")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    test::write_file(config(), c.content);
    EXPECT_EQ(outcome(ipc.call("get_mcp_servers")), c.get);
    auto saved = outcome(ipc.call("save_mcp_servers", R"({"servers":[]})"));
    EXPECT_TRUE(saved.starts_with(c.save_prefix)) << saved;
    if (saved.starts_with("ERR:")) {
      EXPECT_EQ(test::read_file(config()), c.content);
    }
  }
}

TEST_F(Admin, FrontendDiagnosticLinesAndLifecycleEvents) {
  const std::string long_message(5000, 'm');
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(outcome(ipc.call("frontend_diagnostic_log", Json({{"message", long_message}}).dump())), "null");
  // Characters, not bytes: 4000 two-byte letters are kept whole.
  std::string accents;
  for (int i = 0; i < 4100; ++i) accents += "\xC3\xA9";
  EXPECT_TRUE(ipc.call("frontend_diagnostic_log", Json({{"message", accents}}).dump()));
  const Json lifecycle = {{"kind", "ui-lifecycle"}, {"phase", "mounted"}, {"n", 2}};
  EXPECT_TRUE(ipc.call("frontend_diagnostic_log", Json({{"message", lifecycle.dump()}}).dump()));
  EXPECT_TRUE(ipc.call("frontend_diagnostic_log", R"({"message":"{\"kind\":\"other\"}"})"));
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find("[frontend-diagnostic] " + std::string(4000, 'm') + "\n"), std::string::npos);
  EXPECT_EQ(err.find(std::string(4001, 'm')), std::string::npos);
  EXPECT_NE(err.find("[frontend-diagnostic] " + accents.substr(0, 8000) + "\n"), std::string::npos);
  EXPECT_NE(err.find("[frontend-diagnostic] " + lifecycle.dump() + "\n"), std::string::npos);

  std::string log = test::read_file(data_dir() / "logs" / "app-lifecycle.jsonl");
  ASSERT_FALSE(log.empty());
  auto line = Json::parse(log.substr(0, log.find('\n')));
  EXPECT_EQ(line["event"], "ui-lifecycle");
  EXPECT_EQ(line["details"], lifecycle);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);  // the other kinds stay on standard error
}

// A listening socket on 127.0.0.1 at a port the system picks; -1 on failure.
int listen_on_loopback(int& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return listener;
}

TEST_F(Admin, PingTellsWhetherAnEndpointAnswers) {
  const int closed_port = test::free_loopback_port();  // nobody listens there, and nobody else can
  int live_port = 0;
  const int listener = listen_on_loopback(live_port);
  ASSERT_GE(listener, 0);

  auto ping = [&](const std::string& host, int port) {
    return outcome(ipc.call("ping_node", Json({{"host", host}, {"port", port}}).dump()));
  };
  EXPECT_EQ(ping("127.0.0.1", live_port), R"("online")");
  EXPECT_EQ(ping("localhost", live_port), R"("online")");
  EXPECT_EQ(ping("127.0.0.1", closed_port), R"("offline")");
  EXPECT_TRUE(ping("", live_port).starts_with("ERR:DNS resolution failed: ")) << ping("", live_port);
  EXPECT_TRUE(ping("127.0.0.1", 70000).starts_with("ERR:"));  // not a u16
  ::close(listener);
}

class RecordingOpener : public opener::Opener {
 public:
  Status open(std::string_view target) override {
    opened.emplace_back(target);
    if (refuse) return fail("no desktop opener");
    return {};
  }
  Status start(std::string_view target) override { return open(target); }
  std::vector<std::string> opened;
  bool refuse = false;
};

TEST_F(Admin, RevealOpensTheFolderOfAnExistingMediaFile) {
  auto recorder = std::make_shared<RecordingOpener>();
  opener::ScopedOpener scoped(recorder);
  test::TempDir media("korv-media");
  test::write_file(media / "clip.mp3", "id3");
  fs::create_symlink(media / "clip.mp3", media / "link.mp3");

  const std::string missing = "ERR:The local media file is missing or unavailable.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(media / "clip.mp3").string(), "null"},
      {(media / "link.mp3").string(), "null"},
      {"clip.mp3", missing},
      {media.path().string(), missing},
      {(media / "gone.mp3").string(), missing},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(outcome(ipc.call("reveal_media_file", Json({{"path", path}}).dump())), expected) << path;
  EXPECT_EQ(recorder->opened, std::vector<std::string>(2, media.path().string()));

  recorder->refuse = true;
  EXPECT_EQ(outcome(ipc.call("reveal_media_file", Json({{"path", (media / "clip.mp3").string()}}).dump())),
            "ERR:Could not open the media folder: no desktop opener");
}

// A NUL byte in a caller's text: the system would see only the text before
// it, a real file, folder, host or address. Each command refuses the whole
// text, and nothing acts on the part before the NUL.
TEST_F(Admin, ATextHoldingANulActsOnNothing) {
  auto recorder = std::make_shared<RecordingOpener>();
  opener::ScopedOpener scoped(recorder);
  test::IpcHarness shell({&node::register_commands, &dispatch::register_commands});
  test::TempDir root("korv-nul-commands");
  test::write_file(root / "clip.mp3", "id3");
  test::write_file(root / "notes.txt", "- from the cut name\n");
  const fs::path repo = root / "repo";
  fs::create_directories(repo);
  auto init = process::run({.program = "git", .args = {"init", "-q"}, .cwd = repo});
  ASSERT_TRUE(init && init->status.success());

  int port = 0;
  const int listener = listen_on_loopback(port);
  ASSERT_GE(listener, 0);

  struct Row {
    std::string command;
    Json payload;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"scan_updates_source", {{"path", (root / "notes.txt").string() + "\0.md"s}}, "ERR:Path does not exist"},
      {"git_get_changelog", {{"repoPath", repo.string() + "\0/elsewhere"s}}, "ERR:Path does not exist"},
      {"open_url", {{"url", "https://example.com/\0 --evil"s}},
       "ERR:Failed to open URL: the text to open holds a NUL byte"},
      {"reveal_media_file", {{"path", (root / "clip.mp3").string() + "\0.txt"s}},
       "ERR:The local media file is missing or unavailable."},
      {"ping_node", {{"host", "127.0.0.1\0.invalid"s}, {"port", port}},
       "ERR:DNS resolution failed: " + std::string(::gai_strerror(EAI_NONAME))},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command);
    EXPECT_EQ(outcome(shell.call_text(r.command, r.payload.dump())), r.answer);
  }
  EXPECT_TRUE(recorder->opened.empty()) << "opened " << recorder->opened.front();
  pollfd pending{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the ping connected to the cut host";
  ::close(listener);
}

}  // namespace
}  // namespace korv::node
