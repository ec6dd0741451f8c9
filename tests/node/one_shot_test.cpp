#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "node/spill.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "platform/crypto.hpp"
#include "node/node_api.hpp"
#include "node/node_pids.hpp"
#include "node/rpc_worker.hpp"
#include "node_test_support.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace korv::node {
namespace {
namespace fs = std::filesystem;

class OneShot : public test::NodeTest {};

using test::outcome;

TEST_F(OneShot, ExitStatusAndOutputDecideTheAnswer) {
  struct Case {
    std::string name;
    Json knobs;
    std::string expected;
  };
  // The exit code alone does not make a failure: with exit 1, output that is an envelope is still
  // returned, leading spaces included, while plain text becomes an error carrying both streams.
  // The last case writes 4 << 20 = 4,194,304 bytes to stderr, far more than a pipe holds, so
  // reading one stream to its end before the other would hang both sides.
  const std::vector<Case> cases = {
      {"output is returned untrimmed", {{"stdout", "  plain text\n"}}, "  plain text\n"},
      {"a failed exit with an envelope is a success text",
       {{"stdout", "  {\"success\":false,\"error\":\"x\"}"}, {"exit_code", 1}},
       "  {\"success\":false,\"error\":\"x\"}"},
      {"a failed exit with plain text",
       {{"stdout", "plain"}, {"stderr", "went wrong"}, {"exit_code", 1}},
       "ERR:Node process failed with code Some(1):\nSTDOUT: plain\nSTDERR: went wrong"},
      {"a signal has no code", {{"stdout", "half"}, {"crash", true}},
       "ERR:Node process failed with code None:\nSTDOUT: half\nSTDERR: "},
      {"large output on both streams cannot stall the child",
       {{"reply", {{"success", true}}}, {"stderr_bytes", 4 << 20}},
       "{\"success\":true}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in().script("probe", c.knobs);
    EXPECT_EQ(outcome(run_node_api({"probe"})), c.expected);
  }
  // A runner must drop its child from the tracked list before it returns, whether the child exited
  // with 0, with 1 or by a signal.
  EXPECT_TRUE(tracked_node_pids().empty());
}

TEST_F(OneShot, ArgumentsReachTheChildExactlyAndSpilledFilesAreRead) {
  // Linux limits a single argument to 128 KiB with 4 KiB pages, so 300,000 bytes cannot travel on
  // the command line and have to go through a file.
  const std::string long_text(300'000, 'k');
  ScopedSpill spilled(long_text);
  ASSERT_TRUE(spilled.arg().starts_with("@kvmsg:"));
  const std::vector<std::string> args = {"echo-args", "", "two words", "quote \" and \\", "\xC3\xA9t\xC3\xA9",
                                         "--not-an-option", spilled.arg()};
  // The key 6 is the position in args, counted from the method at 0. It marks that text as a file
  // reference to pass on; unmarked texts are plain data.
  auto out = run_node_api(args, {{6, Road::Reference}});
  ASSERT_TRUE(out) << out.error();
  auto data = unwrap_data<Json>(*out);
  ASSERT_TRUE(data);
  // The reply's args leave out the method, so position 6 of the call is position 5 here.
  EXPECT_EQ((*data)["args"][5], long_text);

  auto calls = stand_in().records_for("echo-args");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["mode"], "one-shot");
  std::vector<std::string> read = args;
  // The child records argv after reading the files, so the caller's reference shows up as the text
  // it points to.
  read[6] = long_text;
  EXPECT_EQ(calls[0]["argv"], Json(read));
  EXPECT_EQ(calls[0]["kvmsg"]["6"], long_text);
  // On the command line: the method, the empty text, a file for each other
  // text, and the caller's own file reference as it was.
  const Json& raw = calls[0]["rawArgv"];
  EXPECT_EQ(raw[0], "echo-args");
  EXPECT_EQ(raw[1], "");
  for (int i = 2; i < 6; ++i) EXPECT_TRUE(raw[i].get<std::string>().starts_with("@kvmsg:")) << raw[i];
  EXPECT_EQ(raw[6], spilled.arg());
}

TEST_F(OneShot, ChildEnvironmentIsInheritedPlusTheAssembledRows) {
  auto store = std::make_shared<secrets::MemorySecretStore>();
  secrets::ScopedSecretStore scoped(store);
  // The port is given as a number and the child sees it as the text "5555". The fixture's
  // tear-down removes this source again.
  env::set_credential_service([] { return Result<env::CredentialEndpoint>(env::CredentialEndpoint{5555, "tok"}); });
  stand_in().set_script({{"record_env", {"HOME"}}});

  ASSERT_TRUE(run_node_api({"echo-args"}));
  auto calls = stand_in().records_for("echo-args");
  ASSERT_EQ(calls.size(), 1u);
  const Json& seen = calls[0]["env"];
  EXPECT_EQ(seen["HOME"], test::node_test_home().string());
  // Nothing was put into the memory store, yet these rows must be present: they arrive as empty
  // text and are not left out.
  EXPECT_EQ(seen["CDP_API_KEY_NAME"], "");
  EXPECT_EQ(seen["CDP_API_KEY_PRIVATE_KEY"], "");
  EXPECT_EQ(seen["KV_TEAM_SUPABASE_REFRESH_TOKEN"], "");
  EXPECT_EQ(seen["KV_CREDENTIAL_IPC_PORT"], "5555");
  EXPECT_EQ(seen["KV_CREDENTIAL_IPC_TOKEN"], "tok");
}

TEST_F(OneShot, AnEmptyListRunsTheProgramWithoutAMethod) {
  auto out = run_node_api({});
  ASSERT_TRUE(out) << out.error();  // exit 1, but the output is an envelope
  EXPECT_EQ(*out, R"({"success":false,"error":"No method given"})");
  ASSERT_EQ(stand_in().records().size(), 1u);
  EXPECT_EQ(stand_in().records()[0]["argv"], Json::array());
}

TEST_F(OneShot, ConcurrentCallsEachRunAChildThatIsTrackedWhileItRuns) {
  // Both children answer only when the test lets them.
  test::TempDir gate;
  const auto release = gate / "release";
  stand_in().script("slow", {{"wait_for_file", release.string()}, {"reply", {{"success", true}}}});
  // Each call blocks until its child ends, so both need a thread of their own. With
  // std::launch::async they start at once and do not wait for get().
  auto first = std::async(std::launch::async, [] { return run_node_api({"slow", "1"}); });
  auto second = std::async(std::launch::async, [] { return run_node_api({"slow", "2"}); });
  // Both children have started (and recorded themselves) while both wait.
  auto calls = stand_in().wait_for_records("slow", 2);
  // This check must not be fatal: returning before the release file is written would leave the
  // futures' destructors waiting for children still held at the gate.
  EXPECT_EQ(calls.size(), 2u);
  auto tracked = tracked_node_pids();
  for (auto& call : calls)
    EXPECT_NE(std::find(tracked.begin(), tracked.end(), call["pid"].get<pid_t>()), tracked.end());
  test::write_file(release, "");
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  // Only after both get() calls have returned is the list sure to be empty, since each child stays
  // tracked while its call runs.
  EXPECT_TRUE(tracked_node_pids().empty());
}

TEST_F(OneShot, BoundedStartupMethodStillAnswersNormally) {
  stand_in().script("crm-businesses-list", {{"reply", {{"success", true}, {"data", Json::array()}}}});
  // The reply was scripted with success first; the expected text has its keys sorted, as Json
  // prints them.
  EXPECT_EQ(outcome(run_node_api({"crm-businesses-list"})), R"({"data":[],"success":true})");
}

TEST_F(OneShot, VideoResearchGoesToAWorkerOnlyForItsThreeSessionCommands) {
  // The second argument decides the road, and the method name is matched with its case:
  // "Video-research" with "run-session" stays one-shot although "video-research" with the same
  // argument goes to the worker.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"video-research"}, "one-shot"},
      {{"video-research", "list"}, "one-shot"},
      {{"video-research", "run-session"}, "rpc"},
      {{"video-research", "scan-status", "x"}, "rpc"},
      {{"video-research", "run-adaptation-drafts"}, "rpc"},
      {{"Video-research", "run-session"}, "one-shot"},
  };
  for (const auto& [args, mode] : cases) {
    // Clearing first lets the size check below prove that this call alone left exactly one record.
    stand_in().clear_records();
    ASSERT_TRUE(run_node_api(args));
    auto records = stand_in().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["mode"], mode) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
}

TEST_F(OneShot, CredentialFreeRunnerTrimsAndReportsItsOwnWay) {
  struct Case {
    Json knobs;
    std::string expected;
  };
  // Unlike run_node_api, this runner trims the output, treats blank output as an error and reports
  // a failure with the trimmed stderr only: in the last case the stdout text "plain" is dropped.
  // An envelope still wins over the exit code 3.
  const std::vector<Case> cases = {
      {{{"stdout", " \n\t "}}, "ERR:Node helper produced no output"},
      {{{"stdout", "\n  {\"success\":true}  \n"}}, "{\"success\":true}"},
      {{{"stdout", " {\"success\":false} "}, {"exit_code", 3}}, "{\"success\":false}"},
      {{{"stdout", "plain"}, {"stderr", "\n  helper broke \n"}, {"exit_code", 3}}, "ERR:Node helper failed: helper broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs.dump());
    stand_in().script("oauth-login", c.knobs);
    EXPECT_EQ(outcome(run_node_api_without_provider_keys({"oauth-login", "openai"})), c.expected);
  }
  // Inherited environment only, and a smaller heap.
  env::set_credential_service([] { return Result<env::CredentialEndpoint>(env::CredentialEndpoint{5555, "tok"}); });
  // Setting the whole script also replaces the last case's failing answer (exit 3), which would
  // make the next call fail.
  stand_in().set_script({{"record_env", {"HOME"}}});
  ASSERT_TRUE(run_node_api_without_provider_keys({"oauth-login", "openai"}));
  // The cases above left records for the same method, so the newest one is taken.
  auto call = stand_in().records_for("oauth-login").back();
  EXPECT_EQ(call["execArgv"], Json({"--max-old-space-size=256"}));
  EXPECT_EQ(call["env"]["HOME"], test::node_test_home().string());
  EXPECT_FALSE(call["env"].contains("KV_CREDENTIAL_IPC_PORT"));
  EXPECT_FALSE(call["env"].contains("CDP_API_KEY_NAME"));
}

// A runtime that exists but cannot be executed.
class BrokenRuntime {
 public:
  // The runtime is a symbolic link. Its target is read before the link is removed, and the link is
  // removed before writing, because writing through it would overwrite the program it points to.
  // Mode 0644 has no execute bit, so starting it fails with "Permission denied".
  explicit BrokenRuntime(const fs::path& runtime) : runtime_(runtime), target_(fs::read_symlink(runtime)) {
    fs::remove(runtime_);
    test::write_file(runtime_, "not a program");
    ::chmod(runtime_.c_str(), 0644);
  }
  ~BrokenRuntime() {
    fs::remove(runtime_);
    fs::create_symlink(target_, runtime_);
  }

 private:
  // Members are initialised in this order, whatever the constructor's list says.
  fs::path runtime_, target_;
};

// The three methods take three roads: a one-shot child, the persistent worker and the
// credential-free helper. Each puts its own prefix before the same system reason.
TEST_F(OneShot, ARuntimeThatCannotStartIsReportedByEachRunner) {
  BrokenRuntime broken(stand_in().runtime());
  EXPECT_EQ(outcome(run_node_api({"echo-args"})), "ERR:Failed to execute node: Permission denied");
  EXPECT_EQ(outcome(run_node_api({"agent-list"})), "ERR:Failed to start persistent Node API worker: Permission denied");
  EXPECT_EQ(outcome(run_node_api_without_provider_keys({"oauth-login"})), "ERR:Failed to run node helper: Permission denied");
}

TEST_F(OneShot, TraceLinesNameTheCallAndItsChild) {
  ::setenv("KORV_BACKEND_TRACE", "1", 1);
  ::testing::internal::CaptureStderr();
  // An empty list has no method to name, so the trace says "unknown". The process id in it must
  // equal the one the child recorded.
  auto out = run_node_api({});
  std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("KORV_BACKEND_TRACE");
  ASSERT_TRUE(out);
  const pid_t pid = stand_in().records().at(0)["pid"].get<pid_t>();
  EXPECT_NE(err.find(fmt::format("[backend-process] started command=unknown pid={}\n", pid)), std::string::npos) << err;
  EXPECT_NE(err.find(fmt::format("[backend-process] finished command=unknown pid={} elapsed_ms=", pid)),
            std::string::npos);
  // The child exits with 1 here, but ok follows the runner's answer, which is an envelope and so a
  // success.
  EXPECT_NE(err.find(" ok=true\n"), std::string::npos);

  // "1" only: other values trace nothing.
  ::setenv("KORV_BACKEND_TRACE", "true", 1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run_node_api({"echo-args"}));
  err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("KORV_BACKEND_TRACE");
  EXPECT_EQ(err.find("[backend-process]"), std::string::npos);
}

TEST_F(OneShot, ReplacedRunnerAnswersEveryEntryPoint) {
  // Declared outside the block because the fake runner holds a reference to it and the calls are
  // counted after the runner is gone.
  std::vector<std::vector<std::string>> seen;
  {
    ScopedNodeRunner fake([&](const std::vector<std::string>& args) -> Result<std::string> {
      seen.push_back(args);
      return std::string(R"({"success":true,"data":[{"id":"p","name":"P"}]})");
    });
    EXPECT_TRUE(run_node_api({"list-projects"}));
    EXPECT_TRUE(run_node_api({"agent-list"}));
    EXPECT_TRUE(run_node_api_without_provider_keys({"oauth-login", "x"}));
    EXPECT_TRUE(run_scheduler_rpc({"schedule-tick"}));
    auto ok = call_ok({"delete-topic", "p", "t"});
    EXPECT_TRUE(ok);
  }
  // One entry for each of the five calls made in the block, so none of them went round the
  // replacement; the empty records confirm that no child was started.
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_TRUE(stand_in().records().empty());
  // Restored: the real program answers again.
  EXPECT_TRUE(run_node_api({"echo-args"}));
  EXPECT_EQ(stand_in().records().size(), 1u);
}

}  // namespace
}  // namespace korv::node

namespace korv::node {
namespace {

namespace boundary = credentials::customer_account_boundary;

// A Team account verified without the hosted service: an unsigned token
// whose claims pass the local checks.
void verify_account(const std::string& sub) {
  // The expiry is an hour ahead (3600 seconds), so the token cannot run out during a test.
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  // In a fmt format string a doubled brace prints one brace, so the result is a plain JSON object
  // with sub, exp and role.
  auto claims = crypto::base64url_encode(fmt::format(R"({{"sub":"{}","exp":{},"role":"authenticated"}})", sub, exp));
  auto pending = boundary::begin_verification("eyJhbGciOiJIUzI1NiJ9." + claims + ".c2ln");
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_TRUE(pending) << pending.error();
  ASSERT_TRUE(boundary::commit_verified(*pending));
}

class AccountBoundary : public test::NodeTest {
 protected:
  void SetUp() override {
    // The base set-up runs first and the base tear-down last, with the boundary reset in between
    // both times, so no account carries over from one test to another.
    NodeTest::SetUp();
    boundary::testing::reset();
  }
  void TearDown() override {
    boundary::testing::reset();
    NodeTest::TearDown();
  }
};

TEST_F(AccountBoundary, AScopeThatWentStaleFailsTheCallBeforeOrAfterTheChild) {
  const std::string denial(boundary::kDenied);
  verify_account("0a1b2c3d-4e5f-6789-abcd-ef0123456789");
  {
    auto scope = boundary::enter();
    ASSERT_TRUE(scope);
    EXPECT_TRUE(run_node_api({"echo-args"}));
    ASSERT_TRUE(boundary::lock());  // signed out: the scope is stale
    EXPECT_EQ(outcome(run_node_api({"echo-args", "never started"})), "ERR:" + denial);
  }
  // Only the first call left a record: the stale scope was noticed before a second child was
  // started.
  EXPECT_EQ(stand_in().records().size(), 1u);

  // Locking dropped the account, so a new scope needs a fresh verification.
  verify_account("0a1b2c3d-4e5f-6789-abcd-ef0123456789");
  // The 800 ms keep the child running long enough for the other thread to see its record and sign
  // out before the output is returned.
  stand_in().script("slow", {{"delay_ms", 800}});
  {
    auto scope = boundary::enter();
    ASSERT_TRUE(scope);
    std::thread sign_out([this] {
      test::wait_until([this] { return !stand_in().records_for("slow").empty(); });  // while the child runs
      (void)boundary::lock();
    });
    // The child ran to its end, but its output belongs to an account that is gone.
    EXPECT_EQ(outcome(run_node_api({"slow"})), "ERR:" + denial);
    // The check above does not leave the test when it fails, so this join is reached; destroying a
    // thread that is still joinable would end the program.
    sign_out.join();
  }
  EXPECT_EQ(stand_in().records_for("slow").size(), 1u);
  EXPECT_TRUE(run_node_api({"echo-args"}));  // outside any scope the check passes
}

}  // namespace
}  // namespace korv::node
