#include "crash/crash_hook.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>

#include "core/files.hpp"
#include "core/process.hpp"
#include "crash/signal_crash_report.hpp"
#include "logs/append_file.hpp"
#include "logs/lifecycle_log.hpp"

namespace korv::crash {
namespace {

constexpr std::uintmax_t CRASH_LOG_LIMIT = 200'000;
constexpr const char* BARS = "\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90";  // three U+2550

std::atomic<bool> installed{false};
// Set while this thread reports; a fault inside the hook falls through to the
// default handling instead of recursing. Other threads report on their own,
// except that one fatal signal's report at a time has the static buffers.
thread_local bool reporting = false;
std::atomic<bool> signal_report_taken{false};

// How long a report may take before the process ends without it. A report
// never waits on purpose, but a crash may come while the dynamic loader's
// lock is held (the unwinder takes it), or on a disk that hangs; the stop of
// the children that follows keeps within the rest of the 3 s of every road out.
constexpr unsigned kReportSeconds = 2;
// The signal that ends the process when the report is overdue; 0 for the
// other fatal errors, which end with status 101.
volatile sig_atomic_t ending_signal = 0;

bool begin_report() {
  if (reporting) return false;
  reporting = true;
  return true;
}

std::string demangle_frame(const char* frame) {
  // glibc form: "binary(symbol+0x1f) [0xaddr]"
  std::string text(frame);
  auto open = text.find('(');
  auto plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                    &std::free);
  if (status != 0 || !name) return text;
  return text.substr(0, open + 1) + name.get() + text.substr(plus);
}

std::string exception_payload(std::exception_ptr e) {
  if (!e) return "unknown panic";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::string(s) : std::string("unknown panic");
  } catch (...) {
  }
  return "unknown panic";
}

[[noreturn]] void die_by(int sig);

void on_report_overdue(int) {
  if (ending_signal != 0) die_by(ending_signal);
  ::_exit(101);
}

// Armed before a report begins: whatever the report meets, the process ends.
void arm_watchdog(int sig) {
  ending_signal = sig;
  struct sigaction overdue {};
  overdue.sa_handler = &on_report_overdue;
  sigemptyset(&overdue.sa_mask);
  overdue.sa_flags = SA_ONSTACK;
  ::sigaction(SIGALRM, &overdue, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::alarm(kReportSeconds);
}

void on_terminate() {
  arm_watchdog(0);
  if (begin_report()) {
    record_crash({exception_payload(std::current_exception()), "unknown", capture_backtrace(1)});
  }
  process::kill_guarded_children();
  std::_Exit(101);
}

// Ends the process by `sig` whatever handler is in place by now: a library
// may have installed its own after ours and call ours from it with the signal
// blocked, and then a raise alone only queues the signal for after the return.
[[noreturn]] void die_by(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Async-signal-safe: the signal may have come inside malloc or while a lock
// is held (signal_crash_report.hpp).
void on_fatal_signal(int sig) {
  arm_watchdog(sig);
  if (begin_report()) {
    if (signal_report_taken.exchange(true)) {
      // Another thread's fatal signal is being reported: it ends the
      // process, by its watchdog at the latest.
      for (;;) ::pause();
    }
    write_signal_crash_report(sig, 1);
  }
  process::kill_guarded_children();
  die_by(sig);
}

void install_signal(int sig) {
  struct sigaction sa {};
  sa.sa_handler = &on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

std::string crash_banner(const CrashReport& report, const std::tm& t) {
  return fmt::format("\n{} CRASH {:04}-{:02}-{:02} {:02}:{:02}:{:02} {}\nPanic: {}\nLocation: {}\nBacktrace:\n{}\n", BARS,
                     t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, BARS, report.payload,
                     report.location, report.backtrace);
}

std::string capture_backtrace(int skip) {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  int shown = 0;
  for (int i = skip + 1; i < n; ++i) {  // +1: this function
    std::string line = symbols ? demangle_frame(symbols[i]) : fmt::format("{}", frames[i]);
    out += fmt::format("{:>4}: {}\n", shown++, line);
  }
  std::free(symbols);
  if (!out.empty()) out.pop_back();
  return out;
}

void record_crash(const CrashReport& report) {
  // The event first, so a failure while printing still leaves it in the log.
  logs::append_app_lifecycle_event("rust-panic", Json{{"backtrace", report.backtrace},
                                                {"location", report.location},
                                                {"payload", report.payload}});
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string banner = crash_banner(report, local);
  std::string to_stderr = banner + "\n";
  (void)!::write(STDERR_FILENO, to_stderr.data(), to_stderr.size());

  auto home = files::home_dir();
  if (!home) return;
  std::filesystem::path dir = *home / ".korv";
  (void)files::create_dirs(dir);
  std::error_code ec;
  std::filesystem::path log = dir / "crash.log";
  auto size = std::filesystem::file_size(log, ec);
  if (!ec && size > CRASH_LOG_LIMIT) std::filesystem::resize_file(log, 0, ec);
  logs::append_to_file(log, banner);
}

void install_crash_hook() {
  // The fatal signals run on a stack of their own so that a stack overflow of
  // the main thread can still be reported.
  static std::unique_ptr<char[]> alt(new char[1 << 16]);
  stack_t ss{};
  ss.ss_sp = alt.get();
  ss.ss_size = 1 << 16;
  ::sigaltstack(&ss, nullptr);
  prepare_signal_crash_report();
  std::set_terminate(&on_terminate);
  for (int sig : kFatalSignals) install_signal(sig);
  installed = true;
}

bool crash_hook_installed() { return installed.load(); }

void fatal(std::string_view message, std::source_location where) {
  if (installed) arm_watchdog(0);
  std::string location = fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
  if (installed && begin_report()) {
    record_crash({std::string(message), location, capture_backtrace(0)});
  } else if (!installed) {
    std::string text = fmt::format("fatal error at {}:\n{}\n", location, message);
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  }
  process::kill_guarded_children();
  std::_Exit(101);
}

}  // namespace korv::crash
