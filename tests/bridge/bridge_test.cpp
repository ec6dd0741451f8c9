// The bridge server child run as the real node with the stand-in program's
// "bridge-server", reached through the real command table and dispatcher,
// and the admin client against it and against loopback listeners.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "bridge/admin_client.hpp"
#include "bridge/bridge_alerts.hpp"
#include "bridge/bridge_server.hpp"
#include "chat/bridge_notices.hpp"
#include "core/exit_gate.hpp"
#include "core/process/unique_fd.hpp"
#include "crash/exit_cleanup.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "platform/secrets/secret_store.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_app.hpp"
#include "support/loopback_port.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/program_home.hpp"
#include "support/wait_until.hpp"

namespace korv::credentials {
void register_commands(CommandTable&);
}
namespace korv::bridge {
void register_commands(CommandTable&);
}

namespace korv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Before main, while the program has one thread: a home of its own and the
// bridge port.
struct ProcessSetup {
  fs::path home = program_home("korv-bridge-home", {"APPDATA", "KORV_DEV"});
  std::uint16_t port = free_loopback_port();
  ProcessSetup() { ::setenv("KORV_BRIDGE_PORT", std::to_string(port).c_str(), 1); }
};
const ProcessSetup& setup() {
  static ProcessSetup* s = new ProcessSetup();
  return *s;
}
const ProcessSetup& setup_at_start = setup();

// Accepts connections on a port and keeps what each one sent; never answers.
class SilentListener {
 public:
  explicit SilentListener(std::uint16_t port) {
    fd_ = process::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_.get(), 8) == 0;
  }
  bool bound() const { return bound_; }
  // Everything already sent to it: once every sender has returned, each
  // connection and its bytes wait in the kernel's queues.
  std::string received_so_far() {
    std::string all;
    ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
    for (;;) {
      process::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!c) return all;  // no connection left
      char buf[4096];
      for (ssize_t n; (n = ::recv(c.get(), buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  process::UniqueFd fd_;
  bool bound_ = false;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.reset();
    std::error_code ec;
    fs::remove(node_.bridge_request_file(), ec);
    fs::remove(node_.resource_dir() / "stand-in" / "bridge-grandchild.pid", ec);
    (void)store_->set("cdp_api_key_name", "cdp-name");
    (void)store_->set("cdp_api_key_private_key", "cdp-private");
    credentials::register_commands(table_);
    bridge::register_commands(table_);
  }
  void TearDown() override {
    bridge::bridge_stop();
    // A test of the exit sequence leaves the exit gate closed: every later
    // start would be refused.
    exit_gate::testing::reopen();
  }

  Result<std::string> call(const std::string& command, const Json& payload = Json::object()) {
    std::promise<Result<std::string>> answered;
    auto answer = answered.get_future();
    IpcCall c;
    c.command = command;
    c.payload = json::dump(payload);
    c.answer = [&answered](Result<std::string> r) { answered.set_value(std::move(r)); };
    if (!dispatcher_.dispatch(std::move(c))) return fail("Command {} not found", command);
    return answer.get();
  }
  std::future<Result<std::string>> send(const std::string& command) { return dispatch_later(dispatcher_, command); }
  Json call_json(const std::string& command, const Json& payload = Json::object()) {
    auto r = call(command, payload);
    EXPECT_TRUE(r) << command << ": " << r.error();
    return r ? Json::parse(*r) : Json();
  }

  std::vector<Json> requests() const { return node_.bridge_requests(); }
  // Starts the bridge and waits until its server listens on the port.
  int start_listening_bridge() {
    auto started = call("bridge_start");
    EXPECT_TRUE(started) << started.error();
    auto child = bridge::live_bridge_child();
    EXPECT_NE(child, nullptr);
    if (!child) return -1;
    EXPECT_TRUE(test::wait_until([&] { return bridge::listens_on(child->pid(), port()); }));
    return child->pid();
  }
  std::uint16_t port() const { return setup().port; }
  // The pid of the long-running child the stand-in bridge starts ("grandchild").
  int read_grandchild_pid() const {
    const fs::path file = node_.resource_dir() / "stand-in" / "bridge-grandchild.pid";
    int pid = 0;
    test::wait_until([&] { return static_cast<bool>(std::ifstream(file) >> pid) && pid != 0; });
    return pid;
  }

  NodeStandIn& node_ = NodeStandIn::shared();
  std::shared_ptr<secrets::MemorySecretStore> store_ = std::make_shared<secrets::MemorySecretStore>();
  secrets::ScopedSecretStore installed_{store_};
  CommandTable table_;
  FakeApp app_{NodeStandIn::shared().resource_dir()};
  dispatch::Dispatcher dispatcher_{table_, app_};
};

TEST(BridgePort, ReadsTheVariableStrictly) {
  struct Case {
    const char* text;
    std::uint16_t port;
  } cases[] = {{nullptr, 7842}, {"0", 7842}, {"65536", 7842}, {" 8000", 7842}, {"8000 ", 7842}, {"abc", 7842},
               {"", 7842},      {"+", 7842}, {"-1", 7842},    {"8000", 8000},  {"+8000", 8000}, {"65535", 65535}};
  for (const auto& c : cases) EXPECT_EQ(bridge::parse_bridge_port(c.text), c.port) << (c.text ? c.text : "(unset)");
}

TEST_F(BridgeTest, StartsOneChildWithItsEnvironmentAndStopsItsWholeGroup) {
  node_.set_script(Json{
      {"record_env", {"COMSPEC", "SystemRoot"}},
      {"methods",
       {{"bridge-status", {{"reply", {{"success", true}, {"data", {{"running", false}, {"connectedClients", 2}}}}}}},
        {"bridge-server", {{"grandchild", true}}}}}});
  auto token = call_json("bridge_admin_token");
  ASSERT_TRUE(token.is_string());
  EXPECT_EQ(token.get<std::string>().size(), 32u);
  EXPECT_EQ(call_json("bridge_admin_token"), token);

  EXPECT_EQ(call_json("bridge_start"), (Json{{"connectedClients", 2}, {"running", true}}));
  EXPECT_EQ(call_json("bridge_start", {{"port", 9000}}), (Json{{"connectedClients", 2}, {"running", true}}));
  EXPECT_EQ(call_json("get_bridge_port"), port());

  auto servers = node_.wait_for_records("bridge-server", 1);
  ASSERT_EQ(servers.size(), 1u) << "a second start must not spawn a second child";
  const Json& rec = servers[0];
  EXPECT_EQ(rec["argv"], (Json{"bridge-server", std::to_string(port())}));
  const Json& env = rec["env"];
  EXPECT_EQ(env["KV_BRIDGE_ADMIN_TOKEN"], token);
  EXPECT_EQ(env["CDP_API_KEY_NAME"], "cdp-name");
  EXPECT_EQ(env["CDP_API_KEY_PRIVATE_KEY"], "cdp-private");
  EXPECT_EQ(env["COMSPEC"], "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(env["SystemRoot"], "C:\\Windows");
  ASSERT_TRUE(env.contains("KV_CREDENTIAL_IPC_PORT"));
  EXPECT_NE(env["KV_CREDENTIAL_IPC_PORT"], "0");
  EXPECT_EQ(env["KV_CREDENTIAL_IPC_TOKEN"].get<std::string>().size(), 32u);
  EXPECT_FALSE(env.contains("KV_TEAM_SUPABASE_REFRESH_TOKEN"));
  EXPECT_TRUE(fs::exists(setup().home / ".korv" / "bridge.log"));

  const int pid = rec["pid"].get<int>();
  const int grandchild = read_grandchild_pid();
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_alive(grandchild));

  EXPECT_EQ(call_json("bridge_stop"), Json());
  EXPECT_TRUE(wait_until_dead(pid));
  EXPECT_TRUE(wait_until_dead(grandchild)) << "the bridge's own children die with it";
  EXPECT_EQ(call_json("bridge_stop"), Json());
  // The status no longer counts a child; the Node program's data still comes through.
  EXPECT_EQ(call_json("bridge_status"), (Json{{"connectedClients", 2}, {"running", false}}));
}

TEST_F(BridgeTest, AlertAndNoticesReachOnlyOurOwnBridge) {
  const int pid = start_listening_bridge();
  ASSERT_GT(pid, 0);
  const std::string token = bridge::admin_token();

  EXPECT_EQ(call_json("bridge_broadcast_alert", {{"alertType", "system"}, {"title", "T"}, {"body", "B"}}), Json());
  ASSERT_TRUE(bridge::bridge_broadcast_alert("heartbeat", "Pulse", "ok", "job-1", Json{{"n", 1}}));
  chat::notify_bridge_history_updated("p\"1", "t\\2");
  chat::notify_bridge_after_turn(Json{{"toolName", "send"}, {"nonce", "n1"}}, "p", "t");
  bridge::testing::wait_for_notices();

  auto got = requests();
  test::wait_until([&] { return (got = requests()).size() >= 4; });
  ASSERT_EQ(got.size(), 4u);
  std::map<std::string, Json> bodies;
  for (const auto& r : got) {
    EXPECT_EQ(r["pid"], pid);
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["headers"]["x-korv-admin-token"], token);
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    EXPECT_TRUE(r["authorized"].get<bool>());
    bodies[r["url"].get<std::string>() + (r["body"].get<std::string>().find("Pulse") != std::string::npos ? "#2" : "")] =
        Json::parse(r["body"].get<std::string>());
  }
  EXPECT_EQ(bodies["/admin/broadcast-alert"],
            (Json{{"alertType", "system"}, {"title", "T"}, {"alertBody", "B"}, {"jobId", nullptr}, {"data", nullptr}}));
  EXPECT_EQ(bodies["/admin/broadcast-alert#2"],
            (Json{{"alertType", "heartbeat"}, {"title", "Pulse"}, {"alertBody", "ok"}, {"jobId", "job-1"}, {"data", {{"n", 1}}}}));
  EXPECT_EQ(bodies["/admin/notify-history-updated"], (Json{{"projectId", "p\"1"}, {"topicId", "t\\2"}}));
  EXPECT_EQ(bodies["/admin/broadcast-confirm-required"],
            (Json{{"toolName", "send"}, {"params", Json::object()}, {"nonce", "n1"}, {"reason", ""}, {"projectId", "p"},
                  {"topicId", "t"}}));

  // Our bridge down, someone else on its port: the token goes nowhere.
  EXPECT_EQ(call_json("bridge_stop"), Json());
  ASSERT_TRUE(wait_until_dead(pid));
  SilentListener intruder(port());
  ASSERT_TRUE(intruder.bound());
  EXPECT_EQ(call_json("bridge_broadcast_alert", {{"alertType", "system"}, {"title", "T"}, {"body", "B"}}), Json());
  chat::notify_bridge_history_updated("p", "t");
  chat::notify_bridge_after_turn(Json{{"toolName", "x"}}, "p", "t");
  bridge::testing::wait_for_notices();
  const std::string leaked = intruder.received_so_far();
  EXPECT_EQ(leaked.find(token), std::string::npos);
  EXPECT_EQ(leaked, "");
}

TEST_F(BridgeTest, RefusedAndSilentBridges) {
  // A bridge that expects another token answers 401.
  node_.script("bridge-server", {{"expect_token", "someone-else"}});
  ASSERT_GT(start_listening_bridge(), 0);
  EXPECT_EQ(call("bridge_broadcast_alert", {{"alertType", "a"}, {"title", "t"}, {"body", "b"}}).error(),
            "Bridge admin error: 401 Unauthorized");
  bridge::bridge_stop();

  // A bridge that accepts and never answers holds an alert for at most 5 s
  // and counts as unreachable; a notice returns at once.
  node_.script("bridge-server", {{"silent", true}});
  ASSERT_GT(start_listening_bridge(), 0);
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(bridge::broadcast_alert({.type = "a", .title = "t", .body = "b"}));
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 4500ms);
  EXPECT_LE(took, 10s);  // the 5 s, and what a busy machine adds
  // A notice never waits as long as an alert: not to return, nor to give up.
  before = std::chrono::steady_clock::now();
  bridge::notify_history_updated("p", "t");
  EXPECT_LE(std::chrono::steady_clock::now() - before, 2500ms);
  bridge::testing::wait_for_notices();
  EXPECT_LE(std::chrono::steady_clock::now() - before, 2500ms);
}

TEST_F(BridgeTest, DeadChildIsNoticedAndReplaced) {
  node_.script("bridge-server", {{"grandchild", true}});
  const int first = start_listening_bridge();
  ASSERT_GT(first, 0);
  const int grandchild = read_grandchild_pid();
  ASSERT_GT(grandchild, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(wait_until_reapable(first));
  EXPECT_TRUE(process_alive(grandchild));
  // With the Node program unable to answer, the status is our own; the
  // dead leader's group goes with it.
  node_.script("bridge-status", {{"stdout", "not json"}});
  EXPECT_EQ(call_json("bridge_status"), (Json{{"connectedClients", 0}, {"port", port()}, {"running", false}}));
  EXPECT_TRUE(wait_until_dead(grandchild)) << "what the dead bridge started outlived it";
  const int second = start_listening_bridge();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(node_.wait_for_records("bridge-server", 2).size(), 2u);
}

// A start answers once its child listens on the port, however long the
// child takes within the bound, or with the child's own failure: it ended
// first, or did not listen within the bound (and was stopped).
TEST_F(BridgeTest, AStartAnswersOnceItsChildListensOrWithTheChildsFailure) {
  struct Row {
    const char* name;
    Json knobs;
    std::chrono::seconds bound;  // the program's own, but where running out is the point
    std::string error;           // empty: started
  };
  const std::string p = std::to_string(port());
  const Row rows[] = {
      {"listening after 1.5 s", {{"delay_ms", 1500}}, 20s, ""},
      {"ending before it listens", {{"reply", {{"success", false}}}, {"exit_code", 3}}, 20s,
       "Bridge exited before it listened on port " + p + ": exit status: 3"},
      {"never listening", {{"hang", true}}, 2s,
       "Bridge did not listen on port " + p + " within 2000 ms; it was stopped"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bridge::testing::set_listen_bound(row.bound);
    node_.clear_records();
    node_.script("bridge-server", row.knobs);
    auto started = call("bridge_start");
    auto servers = node_.wait_for_records("bridge-server", 1);
    ASSERT_EQ(servers.size(), 1u);
    const int pid = servers[0]["pid"].get<int>();
    if (row.error.empty()) {
      ASSERT_TRUE(started) << started.error();
      EXPECT_EQ(Json::parse(*started)["running"], true);
      // Listening when the start answers, not some time after.
      EXPECT_TRUE(bridge::listens_on(pid, port()));
      EXPECT_EQ(bridge::own_bridge_port(), port());
    } else {
      EXPECT_EQ(started ? *started : started.error(), row.error);
      EXPECT_EQ(bridge::live_bridge_child(), nullptr);
      EXPECT_TRUE(wait_until_dead(pid));
    }
    bridge::bridge_stop();
  }
  bridge::testing::set_listen_bound(20s);
}

// A secret store whose reads of one account wait until released: a start
// that gathers its child's environment hangs there, holding the bridge's
// lifecycle, as a child start that never returns would.
class HeldSecretStore final : public secrets::SecretStore {
 public:
  explicit HeldSecretStore(std::string account) : account_(std::move(account)) {}
  Result<std::optional<std::string>> get_entry(std::string_view account) override {
    if (account == account_) {
      std::unique_lock lock(mutex_);
      waiting_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 120s, [&] { return released_; });
    }
    return std::optional<std::string>();
  }
  Status set_entry(std::string_view, std::string_view) override { return {}; }
  Status remove_entry(std::string_view) override { return {}; }
  bool waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::string account_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false, released_ = false;
};

// The stop waits for a start under way only within its bound; the start,
// once it goes on, ends the child it made instead of recording it.
TEST_F(BridgeTest, AStopWaitsForAHungStartOnlyWithinItsBound) {
  auto held = std::make_shared<HeldSecretStore>("cdp_api_key_name");
  secrets::ScopedSecretStore hold{held};
  struct Release {
    std::shared_ptr<HeldSecretStore> store;
    ~Release() { store->release(); }
  } release{held};
  auto started = std::async(std::launch::async, [] { return bridge::bridge_start(std::nullopt); });
  ASSERT_TRUE(wait_until([&] { return held->waiting(); }));
  const auto before = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [] { bridge::bridge_stop(); });
  // Five seconds, and what a busy machine adds.
  EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready) << "the stop waited for the start";
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  held->release();
  ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
  auto answer = started.get();
  EXPECT_EQ(answer ? answer->dump() : answer.error(), "Bridge stopped while it was starting");
  EXPECT_EQ(bridge::live_bridge_child(), nullptr);
  for (const auto& server : node_.records_for("bridge-server")) EXPECT_TRUE(wait_until_dead(server["pid"].get<int>()));
}

TEST_F(BridgeTest, ExitStopsTheBridge) {
  const int pid = start_listening_bridge();
  ASSERT_GT(pid, 0);
  exit_cleanup::stop_app_children_for_exit();
  EXPECT_TRUE(wait_until_dead(pid));
  EXPECT_EQ(call("bridge_start").error(), "Application is closing for exit or update");
  EXPECT_TRUE(node_.records_for("bridge-server").size() == 1u);
}

// Calls sent one after another take effect in that order, whatever each
// waits on: a status sent while a start is under way sees it running, and
// one sent while a stop is under way sees it stopped.
TEST_F(BridgeTest, StartStopAndStatusTakeEffectInTheOrderSent) {
  node_.script("bridge-server", {{"grandchild", true}});
  node_.script("bridge-status", {{"stdout", "not json"}});
  auto started = send("bridge_start");
  auto status = send("bridge_status");
  ASSERT_EQ(status.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(Json::parse(*status.get())["running"], true);
  ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(started.get());

  auto stopped = send("bridge_stop");
  auto after = send("bridge_status");
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  ASSERT_EQ(after.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(Json::parse(*after.get())["running"], false);

  EXPECT_EQ(bridge::live_bridge_child(), nullptr);
  const auto servers = node_.records_for("bridge-server");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_TRUE(wait_until_dead(servers[0]["pid"].get<int>())) << "the start outlived the stop sent after it";
  // What it started, if it came that far, went with it.
  if (const int grandchild = read_grandchild_pid(); grandchild > 0) {
    EXPECT_TRUE(wait_until_dead(grandchild));
  }
}

TEST_F(BridgeTest, RegeneratedTokenIsTheDataOfASuccess) {
  struct Case {
    const char* what;
    Json knobs;
    Result<Json> expected;
  };
  const Case cases[] = {
      {"success", {{"reply", {{"success", true}, {"data", {{"token", "new"}}}}}}, Json{{"token", "new"}}},
      {"refusal with data", {{"reply", {{"success", false}, {"data", {{"token", "x"}}}, {"error", "busy"}}}}, fail("busy")},
      {"refusal without error", {{"reply", {{"success", false}}}}, fail("Unknown error")},
      {"not an envelope", {{"stdout", "[]"}}, fail("Failed to parse response: invalid length 0, expected struct ApiResponse with 3 elements at line 1 column 2")},
  };
  const std::string before = bridge::admin_token();
  for (const auto& c : cases) {
    node_.script("bridge-regenerate-token", c.knobs);
    auto got = call("bridge_regenerate_token");
    if (c.expected) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(Json::parse(*got), *c.expected) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), c.expected.error()) << c.what;
    }
  }
  EXPECT_EQ(bridge::admin_token(), before);
}

TEST(BridgeNotice, WireFormAndConfirmationBody) {
  EXPECT_EQ(bridge::notice_request("/admin/notify-history-updated", 9000, "tok", R"({"a":1})"),
            "POST /admin/notify-history-updated HTTP/1.0\r\nHost: 127.0.0.1:9000\r\nContent-Type: application/json\r\n"
            "X-Korv-Admin-Token: tok\r\nContent-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}");
  struct Case {
    Json value;
    Json expected;
  } cases[] = {
      {Json{{"toolName", "send"}},
       {{"toolName", "send"}, {"params", Json::object()}, {"nonce", ""}, {"reason", ""}, {"projectId", "p"}, {"topicId", "t"}}},
      {Json("a string"),
       {{"toolName", ""}, {"params", Json::object()}, {"nonce", ""}, {"reason", ""}, {"projectId", "p"}, {"topicId", "t"}}},
      {Json{{"toolName", 3}, {"params", {1, 2}}, {"nonce", "n"}, {"reason", "why"}},
       {{"toolName", ""}, {"params", {1, 2}}, {"nonce", "n"}, {"reason", "why"}, {"projectId", "p"}, {"topicId", "t"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::confirm_required_body(c.value, "p", "t"), c.expected) << c.value;
}

}  // namespace
}  // namespace korv::test
