// Starting children: environment, program lookup, working folder, streams and
// the descriptors a child gets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include <fmt/format.h>

#include "core/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "shell_options.hpp"

namespace korv::process {
namespace {

using namespace std::chrono_literals;

using test::shell;

std::string run_out(const SpawnOptions& o) {
  auto r = run(o, Clock::now() + 10s);
  EXPECT_TRUE(r) << r.error();
  if (!r) return {};
  EXPECT_TRUE(r->status.success()) << r->status.describe() << " " << r->err;
  return r->out;
}

TEST(ProcessSpawn, EnvironmentIsInheritedThenUnsetThenSet) {
  struct Case {
    const char* name;
    Environment env;
    std::string script;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"inherits", {}, "printf %s \"${HOME+set}\"", "set"},
      {"adds", {.set = {{"KORV_A", "one two"}}}, "printf %s \"$KORV_A\"", "one two"},
      {"removes an inherited name", {.unset = {"HOME"}}, "printf %s \"${HOME-gone}\"", "gone"},
      {"set wins over unset", {.set = {{"HOME", "/x"}}, .unset = {"HOME"}}, "printf %s \"$HOME\"", "/x"},
      {"replaces an inherited value once", {.set = {{"HOME", "/y"}}}, "env | grep -c '^HOME='", "1\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = shell(c.script);
    o.env = c.env;
    EXPECT_EQ(run_out(o), c.expected);
  }

  SpawnOptions bare{.program = "/usr/bin/env", .env = {.inherit = false, .set = {{"ONLY", "1"}}}};
  EXPECT_EQ(run_out(bare), "ONLY=1\n");
}

TEST(ProcessSpawn, ProgramIsLookedUpOnTheChildsPath) {
  test::TempDir dir;
  test::write_file(dir / "bin/korv-probe", "#!/bin/sh\necho found \"$0\"\n");
  ::chmod((dir / "bin/korv-probe").c_str(), 0755);
  test::write_file(dir / "noexec/korv-probe", "#!/bin/sh\necho wrong\n");
  test::write_file(dir / "only-noexec/korv-plain", "#!/bin/sh\n");

  SpawnOptions o{.program = "korv-probe"};
  // A non-executable file of the same name earlier on the PATH is passed over.
  o.env.set["PATH"] = (dir / "noexec").string() + ":" + (dir / "bin").string();
  EXPECT_EQ(run_out(o), "found " + (dir / "bin/korv-probe").string() + "\n");

  struct Failure {
    std::string program;
    std::string path;
    std::string error;
  };
  for (const auto& f : std::vector<Failure>{
           {"korv-missing", (dir / "bin").string(), "No such file or directory"},
           {"korv-plain", (dir / "only-noexec").string(), "Permission denied"},
           {"/nonexistent/korv", "/bin", "No such file or directory"},
       }) {
    SCOPED_TRACE(f.program);
    SpawnOptions bad{.program = f.program};
    bad.env.set["PATH"] = f.path;
    auto child = spawn(bad);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), f.error);
  }
}

// A PATH entry that names the working folder ("." or empty) is told as
// passed over only when the working folder holds something of the name, and
// only at the first run of that program: a program run again and again
// (git, python3) says it once.
TEST(ProcessSpawn, APassedOverCandidateIsToldOnceAndOnlyWhenItIsThere) {
  test::TempDir dir;
  test::write_file(dir / "bin/korv-told", "#!/bin/sh\necho ran\n");
  ::chmod((dir / "bin/korv-told").c_str(), 0755);
  std::filesystem::create_directories(dir / "empty");
  test::write_file(dir / "holding/korv-told", "#!/bin/sh\necho planted\n");
  const std::string told = "[Programs] korv-told: passed over the PATH entry \".\": it names the working folder\n";
  const struct Row {
    const char* what;
    const char* cwd;
    std::string lines;  // on standard error, over two runs
  } rows[] = {{"the working folder holds nothing of the name", "empty", ""},
              {"it holds a program of the name", "holding", told},
              {"once told, the same is not told again", "holding", ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::ScopedCwd here(dir / row.cwd);
    SpawnOptions o{.program = "korv-told"};
    o.env.set["PATH"] = ".:" + (dir / "bin").string();
    ::testing::internal::CaptureStderr();
    const std::string first = run_out(o), second = run_out(o);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first + second, "ran\nran\n");
    EXPECT_EQ(err, row.lines);
  }
}

TEST(ProcessSpawn, WorkingFolder) {
  test::TempDir dir;
  auto o = shell("pwd -P");
  o.cwd = dir.path();
  EXPECT_EQ(run_out(o), std::filesystem::canonical(dir.path()).string() + "\n");

  o.cwd = dir / "missing";
  EXPECT_FALSE(spawn(o));
}

TEST(ProcessSpawn, StandardStreamModes) {
  // Null stdin reads end of file at once; Null stdout swallows output.
  EXPECT_EQ(run_out({.program = "/bin/cat", .stdin_mode = Stdio::Null}), "");

  auto quiet = shell("echo out; echo err >&2");
  quiet.stdout_mode = Stdio::Null;
  auto r = run(quiet, Clock::now() + 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "err\n");

  auto child = spawn({.program = "/bin/true", .stdout_mode = Stdio::Inherit, .stderr_mode = Stdio::Null});
  ASSERT_TRUE(child);
  EXPECT_FALSE((*child)->take_stdout());
  EXPECT_FALSE((*child)->take_stderr());
  EXPECT_FALSE((*child)->has_stdin());
  EXPECT_TRUE((*child)->wait());
}

TEST(ProcessSpawn, BothOutputStreamsCanGoToOneDescriptorOfOurs) {
  test::TempDir dir;
  const auto log = dir / "child.log";
  test::write_file(log, "before\n");
  UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto o = shell("echo out; echo err >&2; echo out2");
  o.stdout_mode = o.stderr_mode = Stdio::Fd;
  o.stdout_fd = o.stderr_fd = fd.get();
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE((*child)->take_stdout());
  ASSERT_TRUE((*child)->wait());
  EXPECT_EQ(test::read_file(log), "before\nout\nerr\nout2\n");
  EXPECT_GE(::fcntl(fd.get(), F_GETFD), 0) << "our descriptor stays open";

  auto missing = shell("true");
  missing.stdout_mode = Stdio::Fd;
  EXPECT_FALSE(spawn(missing));
}

TEST(ProcessSpawn, ChildGetsOnlyItsStandardStreams) {
  // A descriptor some other code opened without close-on-exec.
  UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky);
  auto o = shell("ls /proc/$$/fd");
  o.stdin_mode = Stdio::Pipe;
  EXPECT_EQ(run_out(o), "0\n1\n2\n");
}

// A folder held here reaches the child as its descriptor 3, the only one
// above its streams, on both roads of a start (the keeper's fork for a child
// that dies with the program, posix_spawn for one that may outlive it),
// whatever number it has here.
TEST(ProcessSpawn, APassedFolderIsTheChildsDescriptorThree) {
  test::TempDir tmp;
  test::write_file(tmp / "inside.txt", "held");
  UniqueFd leaky(::open("/dev/null", O_RDONLY));
  UniqueFd low(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  UniqueFd high(::fcntl(low.get(), F_DUPFD_CLOEXEC, 40));
  ASSERT_TRUE(leaky && low && high);
  for (const bool dies_with_program : {true, false}) {
    for (const int fd : {low.get(), high.get()}) {
      SCOPED_TRACE(fmt::format("{} {}", dies_with_program ? "fork" : "posix_spawn", fd));
      auto o = shell("ls /proc/$$/fd; cat /proc/self/fd/3/inside.txt");
      o.pass_fd = fd;
      o.dies_with_program = dies_with_program;
      EXPECT_EQ(run_out(o), "0\n1\n2\n3\nheld");
    }
  }
  EXPECT_TRUE(::fcntl(low.get(), F_GETFD) & FD_CLOEXEC) << "our descriptor stays ours";
}

// A working folder given by descriptor is the folder held, on both roads of
// a start, even once its name leads to another folder (or a link), and the
// descriptor itself is not passed on.
TEST(ProcessSpawn, AWorkingFolderByDescriptorIsTheFolderHeldWhateverItsNameLeadsToNow) {
  test::TempDir tmp;
  test::write_file(tmp / "work" / "inside.txt", "held");
  test::write_file(tmp / "other" / "inside.txt", "other");
  UniqueFd held(::open((tmp / "work").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  std::filesystem::rename(tmp / "work", tmp / "moved");
  std::filesystem::create_directory_symlink(tmp / "other", tmp / "work");
  for (const bool dies_with_program : {true, false}) {
    SCOPED_TRACE(dies_with_program ? "fork" : "posix_spawn");
    // No pipeline (the shell would hold a pipe's end of its own while ls
    // looks), and ls not last (a shell may exec the last command itself).
    auto o = shell("ls /proc/$$/fd; cat inside.txt");
    o.cwd = tmp / "work";  // the descriptor wins over a path
    o.cwd_fd = held.get();
    o.dies_with_program = dies_with_program;
    EXPECT_EQ(run_out(o), "0\n1\n2\nheld");
  }
}

TEST(ProcessSpawn, OurPipeEndsAreCloseOnExec) {
  auto child = spawn({.program = "/bin/cat", .stdin_mode = Stdio::Pipe});
  ASSERT_TRUE(child);
  {
    UniqueFd ends[] = {(*child)->take_stdin(), (*child)->take_stdout(), (*child)->take_stderr()};
    for (const auto& fd : ends) {
      ASSERT_TRUE(fd);
      EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    }
  }  // closing stdin ends cat
  EXPECT_TRUE((*child)->wait());
}

TEST(ProcessSpawn, ReaderSeesEndOfFileWhileASecondChildRuns) {
  // If the second child inherited the first one's stdin, cat would never see
  // end of file and the read below would hang until the sleeper ends.
  auto first = spawn({.program = "/bin/cat", .stdin_mode = Stdio::Pipe});
  ASSERT_TRUE(first);
  auto second = spawn({.program = "/bin/sleep", .args = {"30"}, .stdin_mode = Stdio::Pipe});
  ASSERT_TRUE(second);

  ASSERT_TRUE((*first)->write_stdin("hello\n"));
  (*first)->close_stdin();
  auto out = (*first)->take_stdout();
  auto started = Clock::now();
  auto text = read_all(out.get());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "hello\n");
  EXPECT_LT(Clock::now() - started, 15s) << "the read waited for the sleeper";
  EXPECT_TRUE((*first)->wait()->success());

  ASSERT_TRUE((*second)->kill());
  EXPECT_EQ((*second)->wait()->signal, SIGKILL);
}

TEST(ProcessSpawn, ChildStartsWithDefaultSignalsAndNoMask) {
  struct sigaction old {};
  ::sigaction(SIGPIPE, nullptr, &old);
  ignore_sigpipe();
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  auto out = run_out({.program = "/bin/grep", .args = {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}});

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  // posix_spawn itself leaves glibc's two internal signals (32, 33) ignored.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << out;
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & ~0x180000000ull, 0u) << std::hex << ignored;
}

// A NUL byte would end the C string the child gets, so it would act on a
// shorter, different text: nothing starts, and the reason names the text.
TEST(ProcessSpawn, TextsHoldingANulByteStartNothing) {
  using namespace std::string_literals;
  test::TempDir dir;
  const std::string marker = (dir / "started").string();
  struct Case {
    const char* name;
    std::function<void(SpawnOptions&)> spoil;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"program", [](SpawnOptions& o) { o.program = "/bin/sh\0-evil"s; }, "the program name holds a NUL byte"},
      {"program, NUL first", [](SpawnOptions& o) { o.program = "\0/bin/sh"s; }, "the program name holds a NUL byte"},
      {"first argument", [](SpawnOptions& o) { o.args[0] = "-c\0-x"s; }, "argument 1 holds a NUL byte"},
      {"first argument, NUL first", [](SpawnOptions& o) { o.args[0] = "\0-c"s; }, "argument 1 holds a NUL byte"},
      {"middle argument", [](SpawnOptions& o) { o.args[1] += "\0 && echo cut"s; }, "argument 2 holds a NUL byte"},
      {"argument, NUL last", [](SpawnOptions& o) { o.args[2] += "\0"s; }, "argument 3 holds a NUL byte"},
      {"argument", [](SpawnOptions& o) { o.args.push_back("keep\0/rest"s); }, "argument 4 holds a NUL byte"},
      {"environment name", [](SpawnOptions& o) { o.env.set["KORV_A\0B"s] = "1"; },
       "an environment variable name holds a NUL byte"},
      {"environment name with =", [](SpawnOptions& o) { o.env.set["KORV_A=B"] = "1"; },
       "\"KORV_A=B\" is not an environment variable name"},
      {"environment value", [](SpawnOptions& o) { o.env.set["KORV_TOKEN"] = "abc\0def"s; },
       "the value of environment variable KORV_TOKEN holds a NUL byte"},
      {"name to unset", [](SpawnOptions& o) { o.env.unset.push_back("HOME\0X"s); },
       "an environment variable name holds a NUL byte"},
      {"working folder", [&](SpawnOptions& o) { o.cwd = dir.path().string() + "\0/elsewhere"s; },
       "the working folder holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = shell("touch \"$0\"");
    o.args.push_back(marker);
    c.spoil(o);
    auto started = spawn(o);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.reason);
    auto ran = run(o, Clock::now() + 10s);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), c.reason);
  }
  // The same child without the NUL does start: the refusal above was the NUL's.
  EXPECT_EQ(run_out([&] {
              auto o = shell("touch \"$0\"; echo ok");
              o.args.push_back((dir / "control").string());
              return o;
            }()),
            "ok\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace korv::process
