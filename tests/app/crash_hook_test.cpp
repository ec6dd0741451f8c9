#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "app/crash_hook.hpp"
#include "app/lifecycle_log.hpp"
#include "app_test_home.hpp"
#include "support/temp_dir.hpp"

namespace korv {
namespace {

const std::string BARS = "\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90";

TEST(CrashBanner, ExactLayout) {
  std::tm t{};
  t.tm_year = 2024 - 1900, t.tm_mon = 2, t.tm_mday = 7, t.tm_hour = 9, t.tm_min = 5, t.tm_sec = 3;
  auto banner = app::crash_banner({"boom", "src/x.cpp:10:4", "   0: frame a\n   1: frame b"}, t);
  EXPECT_EQ(banner, "\n" + BARS + " CRASH 2024-03-07 09:05:03 " + BARS +
                        "\nPanic: boom\nLocation: src/x.cpp:10:4\nBacktrace:\n   0: frame a\n   1: frame b\n");
}

class CrashLog : public test::FreshHome {
 protected:
  std::filesystem::path crash_log() const { return data_dir() / "crash.log"; }
};

TEST_F(CrashLog, RecordWritesEventThenBanner) {
  testing::internal::CaptureStderr();
  app::record_crash({"it broke", "a.cpp:1:2", "   0: here"});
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
    app::record_crash({"p", "l", "b"});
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
        app::install_crash_hook();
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
        app::install_crash_hook();
        std::thread([] { throw 42; }).join();
      },
      ::testing::ExitedWithCode(101), "Panic: unknown panic\n");
}

TEST_F(CrashHookDeathTest, FatalCarriesItsSourceLocation) {
  EXPECT_EXIT(
      {
        app::install_crash_hook();
        app::fatal("failed to spawn thread");
      },
      ::testing::ExitedWithCode(101), "Panic: failed to spawn thread\nLocation: .*crash_hook_test.cpp:[0-9]+:[0-9]+\n");
}

TEST_F(CrashHookDeathTest, FatalSignalIsReportedAndStillKills) {
  EXPECT_EXIT(
      {
        app::install_crash_hook();
        ::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "Panic: fatal signal SIGSEGV");
  EXPECT_NE(test::read_file(crash_log()).find("Panic: fatal signal SIGSEGV"), std::string::npos);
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
          app::install_crash_hook();
          struct sigaction chain {};
          chain.sa_handler = &chaining_handler;
          sigemptyset(&chain.sa_mask);
          ::sigaction(sig, &chain, &g_chained);
          ::raise(sig);
        },
        ::testing::KilledBySignal(sig), std::string("Panic: fatal signal SIG") + ::sigabbrev_np(sig));
  }
}

TEST_F(CrashHookDeathTest, WithoutTheHookFatalIsTheDefaultReport) {
  EXPECT_EXIT(app::fatal("Missing startup asset: index.html"), ::testing::ExitedWithCode(101),
              "fatal error at .*\nMissing startup asset: index.html");
  EXPECT_FALSE(std::filesystem::exists(crash_log()));
}

}  // namespace
}  // namespace korv
