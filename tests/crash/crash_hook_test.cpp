#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "core/update_lock.hpp"
#include "crash/crash_hook.hpp"
#include "logs/lifecycle_log.hpp"
#include "support/app_test_home.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace korv {
namespace {

const std::string BARS = "\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90";

TEST(CrashBanner, ExactLayout) {
  std::tm t{};
  t.tm_year = 2024 - 1900, t.tm_mon = 2, t.tm_mday = 7, t.tm_hour = 9, t.tm_min = 5, t.tm_sec = 3;
  auto banner = crash::crash_banner({"boom", "src/x.cpp:10:4", "   0: frame a\n   1: frame b"}, t);
  EXPECT_EQ(banner, "\n" + BARS + " CRASH 2024-03-07 09:05:03 " + BARS +
                        "\nPanic: boom\nLocation: src/x.cpp:10:4\nBacktrace:\n   0: frame a\n   1: frame b\n");
}

class CrashLog : public test::FreshHome {
 protected:
  std::filesystem::path crash_log() const { return data_dir() / "crash.log"; }
};

TEST_F(CrashLog, RecordWritesEventThenBanner) {
  testing::internal::CaptureStderr();
  crash::record_crash({"it broke", "a.cpp:1:2", "   0: here"});
  std::string err = testing::internal::GetCapturedStderr();
  std::string file = test::read_file(crash_log());

  EXPECT_EQ(err, file + "\n");  // standard error gets one more line feed
  EXPECT_TRUE(file.starts_with("\n" + BARS + " CRASH ")) << file;
  EXPECT_NE(file.find("\nPanic: it broke\nLocation: a.cpp:1:2\nBacktrace:\n   0: here\n"), std::string::npos);

  auto line = test::read_file(data_dir() / "logs" / "app-lifecycle.jsonl");
  EXPECT_TRUE(line.starts_with(R"({"details":{"backtrace":"   0: here","location":"a.cpp:1:2","payload":"it broke"},)"
                               R"("event":"rust-panic","pid":)"))
      << line;
}

TEST_F(CrashLog, OversizedLogIsEmptiedFirst) {
  struct Case {
    std::size_t existing;
    bool kept;
  };
  for (Case c : {Case{200'000, true}, Case{200'001, false}, Case{10, true}}) {
    test::write_file(crash_log(), std::string(c.existing, 'x'));
    testing::internal::CaptureStderr();
    crash::record_crash({"p", "l", "b"});
    testing::internal::GetCapturedStderr();
    auto content = test::read_file(crash_log());
    bool starts_with_old = content.starts_with(std::string(c.existing, 'x'));
    EXPECT_EQ(starts_with_old, c.kept) << c.existing;
    EXPECT_TRUE(content.ends_with("Panic: p\nLocation: l\nBacktrace:\nb\n"));
    EXPECT_EQ(content.size() > c.existing, c.kept) << c.existing;
  }
}

// A fatal error ends the process: every case runs in a forked child.
class CrashHookDeathTest : public CrashLog {};

TEST_F(CrashHookDeathTest, UncaughtExceptionWithMessage) {
  EXPECT_EXIT(
      {
        crash::install_crash_hook();
        std::thread([] { throw std::runtime_error("state for type 'X' is already being managed"); }).join();
      },
      ::testing::ExitedWithCode(101), "Panic: state for type 'X' is already being managed\nLocation: ");
  auto log = test::read_file(crash_log());
  EXPECT_NE(log.find("Panic: state for type 'X' is already being managed"), std::string::npos) << log;
  EXPECT_NE(test::read_file(data_dir() / "logs" / "app-lifecycle.jsonl").find("\"event\":\"rust-panic\""),
            std::string::npos);
}

TEST_F(CrashHookDeathTest, ExceptionWithoutTextIsUnknownPanic) {
  EXPECT_EXIT(
      {
        crash::install_crash_hook();
        std::thread([] { throw 42; }).join();
      },
      ::testing::ExitedWithCode(101), "Panic: unknown panic\n");
}

TEST_F(CrashHookDeathTest, FatalCarriesItsSourceLocation) {
  EXPECT_EXIT(
      {
        crash::install_crash_hook();
        crash::fatal("failed to spawn thread");
      },
      ::testing::ExitedWithCode(101), "Panic: failed to spawn thread\nLocation: .*crash_hook_test.cpp:[0-9]+:[0-9]+\n");
}

TEST_F(CrashHookDeathTest, FatalSignalIsReportedAndStillKills) {
  EXPECT_EXIT(
      {
        crash::install_crash_hook();
        ::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "Panic: fatal signal SIGSEGV");
  EXPECT_NE(test::read_file(crash_log()).find("Panic: fatal signal SIGSEGV"), std::string::npos);
}

// A breakpoint instruction, as WebKit's allocator ends the process on a bad
// free ("pas panic") and its CRASH() on any other: SIGTRAP, with its record
// in crash.log and the life-cycle log.
[[noreturn]] void breakpoint_trap() {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("int3");
#elif defined(__aarch64__)
  asm volatile("brk #0xc471");
#else
  ::raise(SIGTRAP);
#endif
  for (;;) ::pause();
}

TEST_F(CrashHookDeathTest, ABreakpointTrapIsReportedInBothLogsAndStillKills) {
  EXPECT_EXIT(
      {
        crash::install_crash_hook();
        breakpoint_trap();
      },
      ::testing::KilledBySignal(SIGTRAP),
      "\nPanic: fatal signal SIGTRAP \\(Trace/breakpoint trap\\)\nLocation: unknown\n");
  EXPECT_NE(
      test::read_file(crash_log()).find("\nPanic: fatal signal SIGTRAP (Trace/breakpoint trap)\nLocation: unknown\n"),
      std::string::npos);
  const std::string lines = test::read_file(data_dir() / "logs" / "app-lifecycle.jsonl");
  ASSERT_TRUE(lines.ends_with("\n")) << lines;
  const auto last = lines.rfind('\n', lines.size() - 2);
  const Json event = Json::parse(lines.substr(last == std::string::npos ? 0 : last + 1));
  EXPECT_EQ(event["event"], "rust-panic");
  EXPECT_EQ(event["details"]["payload"], "fatal signal SIGTRAP (Trace/breakpoint trap)");
}

// Every signal whose default ends the process with a core dump leaves its
// record, under its own name.
TEST_F(CrashHookDeathTest, EveryCoreDumpingSignalIsReportedUnderItsName) {
  for (int sig : {SIGTRAP, SIGSYS, SIGQUIT, SIGXCPU, SIGXFSZ, SIGFPE, SIGILL}) {
    const std::string name = std::string("SIG") + ::sigabbrev_np(sig);
    SCOPED_TRACE(name);
    std::filesystem::remove(crash_log());
    EXPECT_EXIT(
        {
          crash::install_crash_hook();
          ::raise(sig);
        },
        ::testing::KilledBySignal(sig), "Panic: fatal signal " + name + " \\(");
    EXPECT_NE(test::read_file(crash_log()).find("Panic: fatal signal " + name + " (" + ::sigdescr_np(sig) + ")"),
              std::string::npos);
  }
}

// The web engine installs its own handlers of these signals after ours and
// calls ours from them, with the signal blocked as in any handler.
struct sigaction g_chained {};
void chaining_handler(int sig) { g_chained.sa_handler(sig); }

TEST_F(CrashHookDeathTest, FatalSignalThroughAChainedHandlerStillKills) {
  for (int sig : {SIGSEGV, SIGBUS}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          ::alarm(20);  // a process that keeps running ends by SIGALRM: a failure, not a hang
          crash::install_crash_hook();
          struct sigaction chain {};
          chain.sa_handler = &chaining_handler;
          sigemptyset(&chain.sa_mask);
          ::sigaction(sig, &chain, &g_chained);
          ::raise(sig);
        },
        ::testing::KilledBySignal(sig), std::string("Panic: fatal signal SIG") + ::sigabbrev_np(sig));
  }
}

// A fatal signal can come where the report could not allocate or lock: while
// another thread holds the life-cycle log's update lock, or inside malloc
// with the heap's lock held (malloc_stats prints while it holds it; its
// stream here raises the signal from the print). The report still comes
// whole, and the process ends by the signal at once, not after a hang.
void raise_while_the_logs_lock_is_held() {
  std::atomic<bool> held{false};
  std::thread([&held] {
    auto lock = files::lock_for_update(test::test_data_dir() / "logs" / "app-lifecycle.jsonl");
    held = true;
    for (;;) ::pause();
  }).detach();
  while (!held) std::this_thread::yield();
  ::raise(SIGSEGV);
}

ssize_t raise_on_write(void*, const char*, size_t size) {
  ::raise(SIGSEGV);
  return static_cast<ssize_t>(size);
}

// Under AddressSanitizer, malloc and malloc_stats() are the sanitizer's own:
// they hold no lock of glibc's heap, and the statistics go to the
// sanitizer's report, never to stderr.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kGlibcAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kGlibcAllocator = false;
#else
constexpr bool kGlibcAllocator = true;
#endif
#else
constexpr bool kGlibcAllocator = true;
#endif

void raise_inside_malloc() {
  ::stderr = ::fopencookie(nullptr, "w", cookie_io_functions_t{.write = &raise_on_write});
  ::setvbuf(::stderr, nullptr, _IONBF, 0);
  ::malloc_stats();
}

// In a death test's child: a report that hangs ends the child after 10 s
// with status 77, which no case expects.
void fail_a_report_that_hangs() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ::_exit(77);
  }).detach();
}

TEST_F(CrashHookDeathTest, AFatalSignalWhereNothingCanBeLockedOrAllocatedIsStillReported) {
  struct Case {
    const char* name;
    void (*crash)();
    bool needs_glibc_allocator = false;
  };
  std::string left_out;
  for (const Case& c : {Case{"while the log's lock is held", &raise_while_the_logs_lock_is_held},
                        Case{"inside malloc", &raise_inside_malloc, true}}) {
    if (c.needs_glibc_allocator && !kGlibcAllocator) {
      left_out += std::string(left_out.empty() ? "" : ", ") + c.name;
      continue;
    }
    SCOPED_TRACE(c.name);
    // Earlier records, longer than the report's own parts: the report goes
    // after them, never over their start.
    std::filesystem::remove_all(data_dir());
    const std::string earlier_crash = "\n" + BARS + " CRASH 2020-01-01 00:00:00 " + BARS + "\nPanic: an earlier one\n" +
                                      std::string(150'000, 'e') + "\n";
    const std::string earlier_line = R"({"details":{"note":")" + std::string(200'000, 'l') +
                                     R"("},"event":"app-start","pid":1,"ts":"2020-01-01T00:00:00+00:00"})" "\n";
    test::write_file(crash_log(), earlier_crash);
    test::write_file(data_dir() / "logs" / "app-lifecycle.jsonl", earlier_line);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
          fail_a_report_that_hangs();
          crash::install_crash_hook();
          c.crash();
        },
        ::testing::KilledBySignal(SIGSEGV),
        "\n" + BARS + " CRASH [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + BARS +
            "\nPanic: fatal signal SIGSEGV \\(Segmentation fault\\)\nLocation: unknown\nBacktrace:\n   0: ");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

    // The banner in the log after the earlier report, at this minute of local time.
    std::string log = test::read_file(crash_log());
    ASSERT_TRUE(log.starts_with(earlier_crash)) << log.substr(0, 200);
    log.erase(0, earlier_crash.size());
    std::smatch when;
    ASSERT_TRUE(std::regex_search(log, when, std::regex("CRASH ([0-9-]+ [0-9:]+) "))) << log;
    std::tm banner_time{};
    ASSERT_TRUE(::strptime(when[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &banner_time));
    banner_time.tm_isdst = -1;
    EXPECT_LT(std::abs(std::difftime(std::time(nullptr), std::mktime(&banner_time))), 60.0) << when[1];
    EXPECT_NE(log.find("\nPanic: fatal signal SIGSEGV (Segmentation fault)\nLocation: unknown\nBacktrace:\n   0: "),
              std::string::npos)
        << log;
    EXPECT_TRUE(log.ends_with("\n")) << log;

    // The event line, as the log's writer writes every line.
    std::string lines = test::read_file(data_dir() / "logs" / "app-lifecycle.jsonl");
    ASSERT_TRUE(lines.starts_with(earlier_line)) << lines.substr(0, 200);
    lines.erase(0, earlier_line.size());
    ASSERT_TRUE(lines.ends_with("\n")) << lines;
    EXPECT_TRUE(lines.starts_with(R"({"details":{"backtrace":)")) << lines;
    const Json event = Json::parse(lines.substr(0, lines.size() - 1));
    EXPECT_EQ(event["event"], "rust-panic");
    EXPECT_EQ(event["details"]["payload"], "fatal signal SIGSEGV (Segmentation fault)");
    EXPECT_EQ(event["details"]["location"], "unknown");
    const std::string backtrace = event["details"]["backtrace"].get<std::string>();
    EXPECT_TRUE(backtrace.starts_with("   0: ")) << event;
    EXPECT_NE(log.find(backtrace), std::string::npos) << "the event and the banner hold one backtrace";
    EXPECT_TRUE(std::regex_match(event["ts"].get<std::string>(),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                            "(\\.[0-9]{3}|\\.[0-9]{6}|\\.[0-9]{9})?[+-][0-9]{2}:[0-9]{2}")))
        << event["ts"];
  }
  if (!left_out.empty())
    GTEST_SKIP() << "left out where the sanitizer's allocator stands in for glibc's (it holds no heap lock, and "
                    "its malloc_stats() never writes to stderr): "
                 << left_out;
}

// A report that cannot finish (here crash.log is a FIFO no one reads, as a
// disk that hangs would be) still ends the process as the error would have,
// within the 3 s of every road out.
TEST_F(CrashHookDeathTest, AReportThatCannotFinishStillEndsTheProcess) {
  struct Case {
    const char* name;
    void (*crash)();
    std::function<bool(int)> ended;
  };
  const std::vector<Case> cases = {
      {"a fatal signal", [] { ::raise(SIGBUS); }, ::testing::KilledBySignal(SIGBUS)},
      {"a fatal error", [] { crash::fatal("broken invariant"); }, ::testing::ExitedWithCode(101)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_dir());
    std::filesystem::create_directories(data_dir());
    ASSERT_EQ(::mkfifo(crash_log().c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
          fail_a_report_that_hangs();
          crash::install_crash_hook();
          c.crash();
        },
        c.ended, "Panic: ");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_NE(test::read_file(data_dir() / "logs" / "app-lifecycle.jsonl").find("\"event\":\"rust-panic\""),
              std::string::npos);
  }
}

// The system call a thread of a process waits in, by its number (-1 when
// it runs or is gone).
long waiting_in(pid_t pid, pid_t tid) {
  const std::string text =
      test::read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return -1;
  return std::stol(text);
}

// What writers put in the FIFO `path` until each writer that came has gone,
// or what came by the deadline (so a writer that never comes holds nothing).
std::string read_fifo(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;  // the writers have gone
  }
  ::close(fd);
  return out;
}

// Two threads' fatal signals at once. The first one's report is held while
// it opens the life-cycle log (a FIFO here, read only once the second
// signal has come); the second thread's report waits, so nothing of it is
// written into the first one's buffers, and the process ends by the first
// signal with the first report whole.
TEST_F(CrashHookDeathTest, TwoThreadsFatalSignalsNeverShareTheReportsBuffers) {
  const auto lifecycle = data_dir() / "logs" / "app-lifecycle.jsonl";
  std::filesystem::create_directories(lifecycle.parent_path());
  ASSERT_EQ(::mkfifo(lifecycle.c_str(), 0600), 0);
  int tids[2];
  ASSERT_EQ(::pipe(tids), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(tids[0]);
    ::alarm(20);  // a child that keeps running ends by SIGALRM: a failure, not a hang
    crash::install_crash_hook();
    std::atomic<pid_t> first{0};
    std::thread([&first] {
      first = ::gettid();
      ::raise(SIGBUS);
    }).detach();
    while (first == 0) std::this_thread::yield();
    // The first report waits in its open of the FIFO (openat).
    while (waiting_in(::getpid(), first) != SYS_openat) std::this_thread::yield();
    const pid_t both[2] = {first, ::gettid()};
    if (::write(tids[1], both, sizeof both) != sizeof both) ::_exit(70);
    ::raise(SIGSEGV);
    ::_exit(71);
  }
  ::close(tids[1]);
  pid_t both[2] = {0, 0};
  ASSERT_EQ(::read(tids[0], both, sizeof both), static_cast<ssize_t>(sizeof both));
  ::close(tids[0]);
  // The second signal's handler has gone as far as it goes: waiting for the
  // first report (pause), or, were the buffers shared, at the FIFO itself.
  EXPECT_TRUE(test::wait_until(
      [&] {
        const long in = waiting_in(child, both[1]);
        return in == SYS_pause || in == SYS_openat;
      },
      std::chrono::milliseconds(1500), std::chrono::milliseconds(1)));
  const std::string lines = read_fifo(lifecycle, test::kBusyMachineWait);  // the reports' opens go on now
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << status;

  ASSERT_TRUE(lines.ends_with("\n")) << lines;
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  const Json event = Json::parse(lines, nullptr, false);
  ASSERT_FALSE(event.is_discarded()) << lines;
  EXPECT_EQ(event["details"]["payload"], "fatal signal SIGBUS (Bus error)");
  const std::string log = test::read_file(crash_log());
  std::size_t banners = 0;
  for (auto at = log.find(" CRASH "); at != std::string::npos; at = log.find(" CRASH ", at + 1)) ++banners;
  EXPECT_EQ(banners, 1u) << log;
  EXPECT_NE(log.find("\nPanic: fatal signal SIGBUS (Bus error)\nLocation: unknown\nBacktrace:\n   0: "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("SIGSEGV"), std::string::npos) << log;
  EXPECT_NE(log.find(event["details"]["backtrace"].get<std::string>()), std::string::npos) << log;
}

TEST_F(CrashHookDeathTest, WithoutTheHookFatalIsTheDefaultReport) {
  EXPECT_EXIT(crash::fatal("Missing startup asset: index.html"), ::testing::ExitedWithCode(101),
              "fatal error at .*\nMissing startup asset: index.html");
  EXPECT_FALSE(std::filesystem::exists(crash_log()));
}

}  // namespace
}  // namespace korv
