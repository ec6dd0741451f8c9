// The wallet tool's launcher, companion app and commands with stand-ins: the
// tool as a script run by the real node, the companion, `tasklist` and
// `where` as shell scripts, and APPDATA / LOCALAPPDATA in temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <future>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "core/process.hpp"
#include "support/killed_at_end.hpp"
#include "data/data_folder.hpp"
#include "support/temp_dir.hpp"
#include "trading/wallet_tool.hpp"
#include "support/test_paths.hpp"

namespace korv::trading::wallet_tool {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The scripts here are only templates: copy_exec puts them into each test's own temporary folder,
// so no test runs or changes them in place.
const fs::path kStandIns = fs::path(KORV_TEST_SUPPORT_DIR) / "wallet_tool_stand_in";

// Makes the missing parent folders first, because copy_file does not. The owner's bits are added
// to the copied mode rather than replacing it, so the scripts can be run whatever mode the source
// tree gave them.
void copy_exec(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
}

// A file that does not exist yields an empty list, because the stream fails to open and the loop
// never starts. The tests rely on this: no log means that the tool never ran.
std::vector<Json> read_lines(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// Every test runs in a working folder of its own, with its own variables
// (XDG_RUNTIME_DIR, where the lock file is, among them), restored afterwards.
class WalletTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each value is saved before it is cleared. An empty optional stands for a variable that was
    // not set, which TearDown must tell apart from one set to an empty text.
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    fs::create_directories(root_ / "work");
    // Taken before the change of folder, since TearDown needs the way back out of the temporary
    // one.
    previous_cwd_ = fs::current_path();
    fs::current_path(root_ / "work");
    fs::create_directories(root_ / "run");
    // Without a perm_options argument this replaces the mode, giving 0700, the mode the XDG rules
    // demand of a runtime folder.
    fs::permissions(root_ / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    lock_ = root_ / "run" / "payments-mcp-ui.lock";
    copy_exec(kStandIns / "tasklist", root_ / "bin" / "tasklist");
    copy_exec(kStandIns / "where", root_ / "bin" / "where");
    ::setenv("PATH", (root_.path().string() + "/bin:/usr/bin:/bin").c_str(), 1);
    ::setenv("KORV_AWAL_LOG", (root_ / "awal.log").c_str(), 1);
    ::setenv("KORV_AWAL_SCRIPT", (root_ / "awal.json").c_str(), 1);
    ::setenv("KORV_TEST_COMPANION_LOG", (root_ / "companion.log").c_str(), 1);
    ::setenv("KORV_WHERE_CODE", "1", 1);
    // Waits shrink to a twentieth: the 10 s settle takes 500 ms and the 30 s deadline 1.5 s. The
    // scale is state of the whole process, so TearDown has to set it back.
    set_wait_scale_for_testing(0.05);
  }
  void TearDown() override {
    // A started companion is left running by the code under test, so it is ended here. The log
    // line begins with its pid, up to the first blank. This has to come while root_ still exists,
    // as the pids are read from a log in it.
    for (const auto& line : companion_starts()) ::kill(std::stoi(line.substr(0, line.find(' '))), SIGKILL);
    set_wait_scale_for_testing(1);
    // The working folder must be left before root_ is destroyed, which happens after TearDown,
    // when the fixture itself goes.
    fs::current_path(previous_cwd_);
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  // A tool under APPDATA (the node launcher) and a companion that runs:
  // the lock file names this test process.
  void install_tool_with_running_companion() {
    ::setenv("APPDATA", (root_ / "appdata").c_str(), 1);
    copy_exec(kStandIns / "awal.js", root_ / "appdata" / "npm" / "node_modules" / "awal" / "dist" / "index.js");
    test::write_file(lock_, std::to_string(::getpid()) + "\n");
  }
  // Scripted replies by the tool's arguments joined with blanks.
  void script(const Json& replies) { test::write_file(root_ / "awal.json", json::dump(replies)); }
  // Gives one text per run, in the order of the log. An empty argument shows as a doubled or
  // trailing blank: "auth", "login", "", "--json" becomes "auth login  --json". The keys given to
  // script() are spelled the same way.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    for (const auto& r : read_lines(root_ / "awal.log")) {
      std::string joined;
      for (const auto& a : r["args"]) joined += (joined.empty() ? "" : " ") + a.get<std::string>();
      out.push_back(joined);
    }
    return out;
  }
  std::vector<std::string> companion_starts() const {
    std::vector<std::string> out;
    std::ifstream in(root_ / "companion.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Returns the server folder, which is also the companion's expected working folder. With
  // with_script false the executable is there but bundle-electron.js is not, an installation that
  // find_awal_companion must pass over.
  fs::path install_companion(const std::string& folder, bool with_script = true) {
    const fs::path server = root_ / "local" / folder / "Data" / "server";
    copy_exec(kStandIns / "electron.exe", server / "node_modules" / "electron" / "dist" / "electron.exe");
    if (with_script) test::write_file(server / "bundle-electron.js", "");
    return server;
  }

  // SetUp clears and TearDown restores exactly these names. A variable that a test sets without
  // being listed here would leak into the tests run after it in the same process.
  static constexpr const char* kNames[] = {"APPDATA", "LOCALAPPDATA", "USERPROFILE", "TEMP", "PATH", "XDG_RUNTIME_DIR",
                                            "KORV_AWAL_LOG", "KORV_AWAL_SCRIPT", "KORV_TEST_COMPANION_LOG",
                                            "KORV_TEST_LOCK", "KORV_TASKLIST_OUTPUT", "KORV_WHERE_OUTPUT",
                                            "KORV_WHERE_CODE"};
  test::TempDir root_{"korv-wallet-tool"};
  fs::path previous_cwd_;
  fs::path lock_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(WalletTool, PlainLinuxDesktopAnswersTheInstallationHintAndRunsNothing) {
  ::setenv("PATH", "/usr/bin:/bin", 1);  // no tasklist
  test::write_file(lock_, "1\n");        // even with a lock file
  // Pid 1 exists on any running Linux, so the lock names a live process. Without tasklist that
  // counts for nothing, and all five commands must give the same hint.
  const std::vector<Result<std::string>> answers{awal_check_auth(), awal_auth_login("a@b.c"),
                                                 awal_auth_verify("f", "1"), awal_auth_logout(),
                                                 awal_balance_address()};
  for (const auto& a : answers) EXPECT_EQ(a, Result<std::string>(fail(std::string(kCompanionMissing))));
  // A relative LOCALAPPDATA is no install folder either.
  install_companion("awal-nodejs");
  ::setenv("LOCALAPPDATA", "local", 1);
  // The working folder is root_/work, so the relative "local" gets a complete copy of the
  // installation. A search that accepted relative paths would find it, which gives the check below
  // its force.
  fs::create_directories("local");
  fs::copy(root_ / "local", "local", fs::copy_options::recursive);
  EXPECT_FALSE(find_awal_companion());
  EXPECT_EQ(awal_check_auth().error(), kCompanionMissing);
  EXPECT_FALSE(fs::exists(root_ / "awal.log"));
  EXPECT_TRUE(companion_starts().empty());
}

TEST_F(WalletTool, SearchPathAndHomeFolder) {
  struct Home {
    std::string profile, drive, path;
  };
  // A leading letter and colon is split off as the drive: "D:\x\y" gives "D:" and "\x\y". A
  // profile without one gets "C:" and keeps its whole text as the path, even when that is empty.
  for (const auto& h : std::vector<Home>{{"C:\\Users\\ann", "C:", "\\Users\\ann"},
                                         {"/home/ann", "C:", "/home/ann"},
                                         {"", "C:", ""},
                                         {"D:\\x\\y", "D:", "\\x\\y"}}) {
    EXPECT_EQ(home_drive_and_path(h.profile), std::pair(h.drive, h.path)) << h.profile;
  }
  // node is /usr/bin/node here: PATH holding that text anywhere stays as it is.
  ::setenv("PATH", "/opt/usr/bin/x", 1);
  EXPECT_EQ(awal_env_path(), "/opt/usr/bin/x");
  ::setenv("PATH", "/opt/bin", 1);
  // The node folder goes in front, joined with the Windows separator, a semicolon, even here.
  EXPECT_EQ(awal_env_path(), "/usr/bin;/opt/bin");
  ::unsetenv("PATH");
  // An unset PATH counts as empty, and the separator stays.
  EXPECT_EQ(awal_env_path(), "/usr/bin;");
}

// The launchers are tried in a fixed order: the Node script under APPDATA, awal.cmd beside it, the
// first line of `where`, then npx. The test starts with nothing installed and adds the better
// choices one by one, leaving the lesser ones in place, so each step also shows which one wins.
TEST_F(WalletTool, LauncherChoice) {
  const fs::path npm = root_ / "appdata" / "npm";
  using Args = std::vector<std::string>;
  ::setenv("USERPROFILE", "/home/ann", 1);
  ::setenv("TEMP", "/tmp/t", 1);

  // Nothing installed, `where` finds nothing: npx, never from the registry.
  auto c = awal_cmd();
  EXPECT_EQ(c.spawn.program, "cmd");
  EXPECT_EQ(c.spawn.args, (Args{"/c", "npx", "--no-install", "awal"}));
  EXPECT_TRUE(c.through_cmd);
  // The whole map is compared, so an additional variable fails the test as well. Unset folders are
  // passed as empty texts, TMP repeats TEMP, and the HOME variables are derived from USERPROFILE.
  const std::map<std::string, std::string> expected_env{
      {"APPDATA", ""},          {"HOME", "/home/ann"}, {"HOMEDRIVE", "C:"},
      {"HOMEPATH", "/home/ann"}, {"LOCALAPPDATA", ""},      {"PATH", awal_env_path()},
      {"TEMP", "/tmp/t"},       {"TMP", "/tmp/t"},          {"USERPROFILE", "/home/ann"}};
  EXPECT_EQ(c.spawn.env.set, expected_env);
  EXPECT_EQ(c.spawn.stdin_mode, process::Stdio::Null);
  // A USERPROFILE that is not an absolute path (a Windows one is not, here)
  // names a folder below the working folder: the tool gets the home folder.
  {
    data::ScopedHomeFolder home(fs::path("/home/owner"));
    // None of the three is absolute by the rules of a Linux path, which needs a leading slash; the
    // Windows form has none and so counts as relative.
    for (const char* profile : {"", "rel", "C:\\Users\\ann"}) {
      ::setenv("USERPROFILE", profile, 1);
      const auto env = awal_cmd().spawn.env.set;
      EXPECT_EQ(env.at("USERPROFILE"), "/home/owner") << profile;
      EXPECT_EQ(env.at("HOME"), "/home/owner") << profile;
      EXPECT_EQ(env.at("HOMEPATH"), "/home/owner") << profile;
    }
    ::unsetenv("USERPROFILE");
    EXPECT_EQ(awal_cmd().spawn.env.set.at("HOME"), "/home/owner");
    ::setenv("USERPROFILE", "/home/ann", 1);
  }

  // `where` that succeeds with blank lines only: still the last resort.
  ::setenv("KORV_WHERE_CODE", "0", 1);
  ::setenv("KORV_WHERE_OUTPUT", "  \\r\\n\\nC:\\\\x", 1);
  // The output does hold C:\x on its third line, yet the answer is npx: a path after a blank first
  // line is not taken up.
  EXPECT_EQ(awal_cmd().spawn.args[1], "npx");
  ::setenv("KORV_WHERE_OUTPUT", " C:\\\\npm\\\\awal.cmd \\r\\nC:\\\\other\\n", 1);
  // Only the first line counts, and the blanks and the carriage return around it are cut off.
  EXPECT_EQ(awal_cmd().spawn.args, (Args{"/c", "C:\\npm\\awal.cmd"}));

  // A relative APPDATA never runs a script from the working folder.
  test::write_file("rel/npm/node_modules/awal/dist/index.js", "");
  ::setenv("APPDATA", "rel", 1);
  ::setenv("LOCALAPPDATA", "rel", 1);
  // The script does exist below the working folder at this moment, so joining the relative APPDATA
  // to it would have chosen node instead of cmd.
  EXPECT_EQ(awal_cmd().spawn.program, "cmd");
  // Nor does the tool get such a place to look in.
  EXPECT_EQ(awal_cmd().spawn.env.set.at("APPDATA"), "");
  EXPECT_EQ(awal_cmd().spawn.env.set.at("LOCALAPPDATA"), "");
  ::unsetenv("LOCALAPPDATA");

  ::setenv("APPDATA", (root_ / "appdata").c_str(), 1);
  // KORV_WHERE_OUTPUT still names another awal.cmd, so this shows that the file under APPDATA goes
  // before the answer of `where`.
  test::write_file(npm / "awal.cmd", "");
  c = awal_cmd();
  EXPECT_EQ(c.spawn.args, (Args{"/c", (npm / "awal.cmd").string()}));
  test::write_file(npm / "node_modules" / "awal" / "dist" / "index.js", "");
  c = awal_cmd();  // the Node launcher wins
  EXPECT_EQ(c.spawn.program, "/usr/bin/node");
  EXPECT_EQ(c.spawn.args, (Args{(npm / "node_modules" / "awal" / "dist" / "index.js").string()}));
  EXPECT_FALSE(c.through_cmd);
  c.add_user_value("a b\"&c");
  EXPECT_EQ(c.spawn.args.back(), "a b\"&c");  // passed as it is without the interpreter
}

TEST_F(WalletTool, ValuesQuotedForTheInterpreter) {
  struct Case {
    std::string in, out;
  };
  // Two layers of quoting. First the value is put in double quotes, with inner quotes and a
  // trailing backslash escaped for the program's own argument parsing. Then each character special
  // to cmd, the quotes and blanks included, gets a caret. So say "hi" becomes "say \"hi\"" and
  // then ^"say^ \^"hi\^"^". The doubled backslash after dir keeps it from escaping the closing
  // quote, and an empty value remains an argument.
  for (const auto& c : std::vector<Case>{{"ann@example.com", "^\"ann@example.com^\""},
                                         {"", "^\"^\""},
                                         {"a b&c|d", "^\"a^ b^&c^|d^\""},
                                         {"%PATH%!x!", "^\"^%PATH^%^!x^!^\""},
                                         {"say \"hi\"", "^\"say^ \\^\"hi\\^\"^\""},
                                         {"dir\\", "^\"dir\\\\^\""}}) {
    EXPECT_EQ(quote_for_cmd(c.in), c.out) << c.in;
  }
}

TEST_F(WalletTool, LockFileAndProcessList) {
  struct Pid {
    std::string text;
    std::optional<std::uint32_t> pid;
  };
  // Blanks around the number and one leading plus are accepted. The largest pid is 4294967295, the
  // top of 32 bits; one more gives no pid instead of wrapping round to 0.
  for (const auto& p : std::vector<Pid>{{" 1234\n", 1234},
                                        {"+12", 12},
                                        {"4294967295", 4294967295u},
                                        {"-5", std::nullopt},
                                        {"12a", std::nullopt},
                                        {"", std::nullopt},
                                        {"+", std::nullopt},
                                        {"4294967296", std::nullopt}}) {
    EXPECT_EQ(parse_lock_pid(p.text), p.pid) << p.text;
  }
  // A whole field of the CSV line, never part of one.
  const std::string line = "\"electron.exe\",\"123\",\"Console\",\"1\",\"90,112 K\"\r\n";
  EXPECT_TRUE(tasklist_lists_pid(line, 123));
  EXPECT_FALSE(tasklist_lists_pid(line, 12));
  EXPECT_FALSE(tasklist_lists_pid(line, 1123));
  EXPECT_FALSE(tasklist_lists_pid("INFO: No tasks are running which match the specified criteria.", 1));

  EXPECT_FALSE(awal_companion_running());  // no lock file
  test::write_file(lock_, " +" + std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(awal_companion_running());
  // The byte 0xff is neither a digit nor valid UTF-8. Such a lock must read as no companion.
  test::write_file(lock_, std::string("\xff"));
  EXPECT_FALSE(awal_companion_running());
  // A lock naming 12 while only 123 runs.
  test::write_file(lock_, "12");
  ::setenv("KORV_TASKLIST_OUTPUT", line.c_str(), 1);
  EXPECT_FALSE(awal_companion_running());
  ::unsetenv("KORV_TASKLIST_OUTPUT");
  test::write_file(lock_, std::to_string(::getpid()));
  ::setenv("PATH", "/usr/bin:/bin", 1);  // no tasklist
  EXPECT_FALSE(awal_companion_running());
}

// The Windows name of the lock is never a file below the working folder, and
// a FIFO at the lock's place is not waited on.
TEST_F(WalletTool, TheLockIsNotLookedForBelowTheWorkingFolderAndAFifoInItsPlaceIsNotWaitedOn) {
  // The file holds the pid of this live process, so the answer would be true if the Windows name
  // were resolved against the working folder.
  test::write_file(fs::current_path() / std::string(kLockFile), std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(awal_companion_running());
  ASSERT_EQ(::mkfifo(lock_.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so the call gets a thread of
  // its own and a time limit. The launch policy is needed: a deferred call would not start before
  // get() and would never become ready.
  auto running = std::async(std::launch::async, [] { return awal_companion_running(); });
  if (running.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the lock's reader waits on the FIFO";
    // The destructor of such a future waits for its thread, so a stuck reader must be released
    // before the test can end. 200 rounds of 50 ms bound the attempt to about 10 s.
    for (int round = 0; round < 200 && running.wait_for(50ms) != std::future_status::ready; ++round) {
      // With O_NONBLOCK this open fails at once when nobody is reading, instead of blocking too.
      // When it succeeds the waiting reader wakes, and the close gives it the end of the file.
      const int writer = ::open(lock_.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
  }
  EXPECT_FALSE(running.get());
}

TEST_F(WalletTool, CompanionStartAndWaits) {
  using Clock = std::chrono::steady_clock;
  ::setenv("LOCALAPPDATA", (root_ / "local").c_str(), 1);
  // The first folder lacks its script: the second one is used.
  install_companion("awal-nodejs", false);
  const fs::path server = install_companion("awal");
  auto where = find_awal_companion();
  ASSERT_TRUE(where);
  EXPECT_EQ(where->script, (server / "bundle-electron.js").string());

  // Started, seen on the first look, then 10 s (scaled) to settle.
  ::setenv("KORV_TEST_LOCK", lock_.c_str(), 1);
  auto started = Clock::now();
  // There is no lock yet, so the call has to start the companion, wait for its lock to name a
  // running process and then let it settle.
  ASSERT_TRUE(ensure_awal_companion());
  EXPECT_GE(Clock::now() - started, 500ms);
  auto starts = companion_starts();
  ASSERT_EQ(starts.size(), 1u);
  // The text up to the first blank is the pid, which differs on each run and is left out of the
  // comparison.
  EXPECT_EQ(starts[0].substr(starts[0].find(' ') + 1),
            "true true " + server.string() + " " + (server / "bundle-electron.js").string());

  // Running at entry: at once, nothing started. At full time a settle would
  // take 10 s.
  set_wait_scale_for_testing(1);
  started = Clock::now();
  ASSERT_TRUE(ensure_awal_companion());
  EXPECT_LT(Clock::now() - started, 5s);
  // Back to short waits before the next case, which would otherwise take the full 30 s.
  set_wait_scale_for_testing(0.05);
  EXPECT_EQ(companion_starts().size(), 1u);

  // Started but never seen: the deadline, the child left running.
  fs::remove(lock_);
  ::unsetenv("KORV_TEST_LOCK");
  // The wait is 1.5 s here, but the message keeps the unscaled number.
  EXPECT_EQ(ensure_awal_companion().error(), "awal companion didn't start within 30 seconds");
  EXPECT_EQ(companion_starts().size(), 2u);

  // An executable that cannot run.
  fs::permissions(server / "node_modules" / "electron" / "dist" / "electron.exe",
                  fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::remove);
  // The lock is still absent, so a start is attempted. With no execute bit left, the system
  // refuses to run the file, even for root.
  auto refused = ensure_awal_companion();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to launch awal companion: ")) << refused.error();
}

TEST_F(WalletTool, StatusAnswers) {
  install_tool_with_running_companion();
  struct Case {
    std::string label;
    Json replies;
    Result<std::string> answer;
    std::vector<std::string> runs;
  };
  const std::vector<std::string> json_only{"status --json"};
  const std::vector<std::string> both{"status --json", "status"};
  // A boolean in the JSON decides by itself. Anything else goes to the text rule on stdout and
  // stderr joined, so "Auth" and "enticated" make one word; "Not authenticated" beats
  // "Authenticated", and the lower-case key name in the JSON does not count as a match. The plain
  // "status" form runs only after a non-zero exit code and is then judged on its own output. In
  // the last case stderr holds only blanks, so the message takes stdout, trimmed to "out".
  const std::vector<Case> cases{
      {"json true", {{"status --json", {{"stdout", R"( {"auth":{"authenticated":true}} )"}}}}, "authenticated",
       json_only},
      {"json false beats the text", {{"status --json", {{"stdout", R"({"auth":{"authenticated":false}})"}, {"stderr", "Authenticated"}}}},
       "not_authenticated", json_only},
      {"string true uses the text rule", {{"status --json", {{"stdout", R"({"auth":{"authenticated":"true"}})"}}}},
       "not_authenticated", json_only},
      {"text with both phrases", {{"status --json", {{"stdout", "Authenticated? Not authenticated"}}}},
       "not_authenticated", json_only},
      {"text across the streams", {{"status --json", {{"stdout", "Auth"}, {"stderr", "enticated"}}}}, "authenticated",
       json_only},
      {"older form judged alone",
       {{"status --json", {{"stdout", "Authenticated"}, {"code", 2}}}, {"status", {{"stdout", "Not authenticated"}}}},
       "not_authenticated", both},
      {"both fail", {{"status --json", {{"code", 1}}}, {"status", {{"stdout", " out \n"}, {"stderr", " \n "}, {"code", 3}}}},
       fail("Coinbase wallet status failed: out"), both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The tool adds a line per run, so the log is removed to let runs() see this case alone.
    fs::remove(root_ / "awal.log");
    script(c.replies);
    EXPECT_EQ(awal_check_auth(), c.answer);
    EXPECT_EQ(runs(), c.runs);
  }
  // The tool gets the variables of the launcher.
  ::setenv("USERPROFILE", (root_ / "ann").c_str(), 1);
  script(Json::object());
  ASSERT_TRUE(awal_check_auth());
  // The log still holds the runs of the last case, hence back(). The variable is a copy, so it
  // outlives the temporary list.
  auto env = read_lines(root_ / "awal.log").back()["env"];
  EXPECT_EQ(env["HOME"], (root_ / "ann").string());
  EXPECT_EQ(env["HOMEPATH"], (root_ / "ann").string());
  EXPECT_EQ(env["APPDATA"], (root_ / "appdata").string());
}

TEST_F(WalletTool, SignInVerifyLogoutAndBalance) {
  install_tool_with_running_companion();
  const std::string id = "0f1e2d3c-4b5a-6978-8a9b-0c1d2e3f4a5b";
  // Signing in asks for the status first, so each sign-in case that is to get further needs this
  // reply.
  const Json not_signed_in = {{"stdout", R"({"auth":{"authenticated":false}})"}};
  struct Case {
    std::string label;
    std::function<Result<std::string>()> call;
    Json replies;
    Result<std::string> answer;
    std::vector<std::string> runs;
  };
  // The texts are captured by value, because the returned call runs later, in the loop, when the
  // parameters here are long gone.
  auto login = [](std::string email) { return [=] { return awal_auth_login(email); }; };
  auto verify = [](std::string flow, std::string otp) { return [=] { return awal_auth_verify(flow, otp); }; };
  // A flow id is 8-4-4-4-12 lower-case hex digits, found anywhere in a line of the joined streams,
  // the first one winning. A stdout without a line end runs on: its first 20 characters,
  // "0f1e2d3c-4b5a-6978-8", and the rest from stderr make the full id. A successful sign-in
  // without an id answers AWAL_AUTH_PENDING, which verify then treats as having no flow id.
  const std::vector<Case> cases{
      {"already signed in", login("a@b.c"), {{"status --json", {{"stdout", R"({"auth":{"authenticated":true}})"}}}},
       "ALREADY_AUTHENTICATED", {"status --json"}},
      {"flow id on stderr", login("a@b.c"),
       {{"status --json", not_signed_in}, {"auth login a@b.c --json", {{"stdout", "sent\n"}, {"stderr", "flow=" + id + "x\n"}}}},
       id, {"status --json", "auth login a@b.c --json"}},
      {"first line wins", login("a@b.c"),
       {{"status --json", not_signed_in},
        {"auth login a@b.c --json", {{"stdout", "id " + id + "\r\n" + "id 11111111-2222-3333-4444-555555555555\n"}}}},
       id, {"status --json", "auth login a@b.c --json"}},
      {"upper case is no flow id", login("a@b.c"),
       {{"status --json", not_signed_in}, {"auth login a@b.c --json", {{"stdout", "0F1E2D3C-4B5A-6978-8A9B-0C1D2E3F4A5B"}}}},
       "AWAL_AUTH_PENDING", {"status --json", "auth login a@b.c --json"}},
      {"stdout without line end runs into stderr", login("a@b.c"),
       {{"status --json", not_signed_in},
        {"auth login a@b.c --json", {{"stdout", "id " + id.substr(0, 20)}, {"stderr", id.substr(20) + "\n"}}}},
       id, {"status --json", "auth login a@b.c --json"}},
      {"empty e-mail, older form", login(""),
       {{"status --json", not_signed_in}, {"auth login  --json", {{"code", 1}}}, {"auth login ", {{"stdout", "ok"}}}},
       "AWAL_AUTH_PENDING", {"status --json", "auth login  --json", "auth login "}},
      {"sign-in fails", login("a@b.c"),
       {{"status --json", not_signed_in}, {"auth login a@b.c --json", {{"code", 1}}},
        {"auth login a@b.c", {{"stderr", " denied \n"}, {"code", 1}}}},
       fail("Coinbase wallet sign-in failed: denied"),
       {"status --json", "auth login a@b.c --json", "auth login a@b.c"}},
      {"status failure stops the sign-in", login("a@b.c"),
       {{"status --json", {{"code", 1}}}, {"status", {{"stderr", "broken"}, {"code", 1}}}},
       fail("Coinbase wallet status failed: broken"), {"status --json", "status"}},
      {"verify, persistence failure ignored", verify(id, "123456"),
       {{"auth verify 123456 --json", {{"stdout", " verified \n"}}}, {"persistence enable --json", {{"code", 9}}}},
       " verified \n", {"auth verify 123456 --json", "persistence enable --json"}},
      {"verify older form with a real flow id", verify(id, "1"),
       {{"auth verify 1 --json", {{"code", 1}}}, {"auth verify " + id + " 1", {{"stdout", "ok"}}}}, "ok",
       {"auth verify 1 --json", "auth verify " + id + " 1", "persistence enable --json"}},
      {"verify without a flow id has no older form", verify("AWAL_AUTH_PENDING", "1"),
       {{"auth verify 1 --json", {{"stdout", "bad code"}, {"code", 1}}}},
       fail("Coinbase wallet verification failed: bad code"), {"auth verify 1 --json"}},
      {"verify empty flow id", verify("", "1"), {{"auth verify 1 --json", {{"stderr", "x"}, {"code", 1}}}},
       fail("Coinbase wallet verification failed: x"), {"auth verify 1 --json"}},
      {"logout", [] { return awal_auth_logout(); }, {{"logout --json", {{"stdout", "bye\n"}}}}, "bye\n",
       {"logout --json"}},
      {"logout fails", [] { return awal_auth_logout(); }, {{"logout --json", {{"stdout", "no"}, {"code", 1}}}},
       fail("Coinbase wallet sign-out failed: no"), {"logout --json"}},
      {"balance and address", [] { return awal_balance_address(); },
       {{"balance", {{"stdout", "5 USDC\n"}}}, {"address", {{"stdout", "0xabc"}}}}, "BALANCE:\n5 USDC\n\nADDRESS:\n0xabc",
       {"balance", "address"}},
      {"failed balance stops", [] { return awal_balance_address(); },
       {{"balance", {{"stderr", "offline"}, {"code", 1}}}}, fail("Coinbase wallet balance failed: offline"),
       {"balance"}},
      {"failed address", [] { return awal_balance_address(); },
       {{"balance", {{"stdout", "1"}}}, {"address", {{"stderr", "none"}, {"code", 4}}}},
       fail("Coinbase wallet address failed: none"), {"balance", "address"}},
  };
  // For verify, the older form needs a real flow id, so without one the first failure is final.
  // Persistence is enabled only after a successful verification, and its own failure does not
  // change the answer, which is the tool's stdout untrimmed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(root_ / "awal.log");
    script(c.replies);
    EXPECT_EQ(c.call(), c.answer);
    // Checked after the call, since it reads what that call logged. The exact list also proves
    // which commands were not run, such as "address" after a failed balance.
    EXPECT_EQ(runs(), c.runs);
  }
}

// Like the companion, the tool is left to finish when the program quits: the
// exit's kill of guarded children spares it; a run that ends is reaped.
TEST_F(WalletTool, TheToolOutlivesTheProgramsExitAndIsReapedWhenItEnds) {
  install_tool_with_running_companion();
  script({{"status --json", {{"hang", true}}}});
  // The order of these declarations matters. Locals are destroyed in reverse, so the tool is
  // killed first, then the thread is joined, and only then does the answer it writes to go away.
  std::optional<Result<std::string>> answer;
  std::jthread call([&] { answer = awal_check_auth(); });
  // Ended (so that the call returns and is joined) however the test ends.
  test::KilledAtEnd tool([&] {
    // The pids are read from the log when they are asked for, so a run that starts later is
    // covered too.
    std::vector<int> pids;
    for (const auto& line : read_lines(root_ / "awal.log"))
      if (line.contains("pid")) pids.push_back(line["pid"].get<int>());
    return pids;
  }, "awal");
  // One deadline serves both loops below, so together they wait at most about 60 s.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(root_ / "awal.log") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::vector<Json> logged;
  // The file can exist before its first line is in it, so its presence alone is not enough.
  while (logged.empty() && std::chrono::steady_clock::now() < deadline) {
    logged = read_lines(root_ / "awal.log");  // a line is written whole
    if (logged.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(logged.size(), 1u);
  const int pid = logged[0]["pid"].get<int>();

  process::kill_guarded_children();  // returns once the guarded ones are gone
  // Signal 0 only asks whether the process exists. A zombie would pass as well, which is why its
  // state is read next.
  EXPECT_EQ(::kill(pid, 0), 0);
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string fields;
  std::getline(stat, fields);
  // The state letter follows the program's name in parentheses, so a zombie shows as ") Z".
  EXPECT_EQ(fields.find(") Z"), std::string::npos) << fields;  // running, not a zombie

  ::kill(pid, SIGKILL);  // still our unreaped child: the pid is its own
  // The join comes before the answer is read, as the other thread writes it without a lock.
  call.join();
  EXPECT_TRUE(answer);  // (the legacy "status" form answered after the kill)
  // A zombie would keep its entry in /proc; the entry is gone only once the child has been reaped.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST_F(WalletTool, ToolThatCannotStart) {
  // The companion runs but the last-resort interpreter does not exist here.
  test::write_file(lock_, std::to_string(::getpid()));
  // APPDATA is unset and `where` finds nothing, so each command falls back to cmd, which is not on
  // this PATH. Only the beginning of the message is compared, as the rest is the reason for the
  // failed start.
  const std::vector<std::pair<std::function<Result<std::string>()>, std::string>> cases{
      {[] { return awal_check_auth(); }, "Failed to run awal status: "},
      {[] { return awal_auth_verify("f", "1"); }, "Failed to run awal verify: "},
      {[] { return awal_auth_logout(); }, "Failed to run awal logout: "},
      {[] { return awal_balance_address(); }, "awal balance error: "},
  };
  for (const auto& [call, prefix] : cases) {
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(prefix)) << r.error();
  }
}

}  // namespace
}  // namespace korv::trading::wallet_tool
