#pragma once
// The crash hook: every fatal error (uncaught exception, std::terminate, a
// fatal signal, korv::crash::fatal) writes the "rust-panic" life-cycle event,
// prints the crash banner on standard error and appends it to crash.log.
// The event name is part of the log's format and stays as it is.
#include <signal.h>

#include <ctime>
#include <source_location>
#include <string>
#include <string_view>

namespace korv::crash {

struct CrashReport {
  std::string payload;    // the error's message, or "unknown panic"
  std::string location;   // "file:line:column"
  std::string backtrace;  // the failing thread's stack
};

// The banner exactly as crash.log receives it (standard error gets one more "\n").
std::string crash_banner(const CrashReport& report, const std::tm& local_time);

// Writes the event, the banner on standard error and the banner in crash.log
// (emptied first when larger than 200,000 bytes). Best effort.
void record_crash(const CrashReport& report);

// The current thread's stack, one frame a line, skipping `skip` innermost frames.
std::string capture_backtrace(int skip = 0);

// The fatal signals the hook reports: every signal whose default is to end
// the process with a core dump. SIGTRAP among them: WebKit's allocator and
// its CRASH() end the process by a breakpoint instruction. (A debugger sees
// its own breakpoints before any handler does.)
inline constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
                                        SIGTRAP, SIGSYS, SIGQUIT, SIGXCPU, SIGXFSZ};

// Installs the hook for std::terminate and the fatal signals (kFatalSignals)
// in place of the default report.
void install_crash_hook();
bool crash_hook_installed();

// A fatal error: reported by the crash hook when it is installed, else as
// "fatal error: {}" on standard error; the process ends with status 101.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace korv::crash
