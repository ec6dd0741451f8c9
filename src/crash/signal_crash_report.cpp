#include "crash/signal_crash_report.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "core/files.hpp"
#include "core/utf8_text.hpp"

namespace korv::crash {
namespace signal_report {

constexpr int kMaxFrames = 128;
constexpr off_t kCrashLogLimit = 200'000;
constexpr std::string_view kBars = "\xE2\x95\x90\xE2\x95\x90\xE2\x95\x90";  // three U+2550

// Prepared at install; read only by the handler.
struct Places {
  bool home = false;
  char data_dir[PATH_MAX];       // ~/.korv
  char logs_dir[PATH_MAX];       // ~/.korv/logs
  char lifecycle_log[PATH_MAX];  // ~/.korv/logs/app-lifecycle.jsonl
  char crash_log[PATH_MAX];      // ~/.korv/crash.log
  long utc_offset = 0;           // seconds east of UTC when the hook was installed
  int trace_fd = -1;             // a memory file that takes the unwinder's frame lines
};
Places places;

// One report at a time (the handler lets only one thread write): the
// buffers are static, so nothing of the report sits on the signal stack.
void* frames[kMaxFrames];
char symbols[64 * 1024];
char backtrace_text[80 * 1024];
char banner[96 * 1024];
char event[192 * 1024];

// Appends to a fixed buffer; what does not fit is cut off.
class Text {
 public:
  template <std::size_t N>
  explicit Text(char (&buffer)[N]) : buffer_(buffer), capacity_(N) {}

  void add(std::string_view s) {
    const std::size_t n = s.size() < capacity_ - size_ ? s.size() : capacity_ - size_;
    ::memcpy(buffer_ + size_, s.data(), n);
    size_ += n;
  }
  void add(char c) { add(std::string_view(&c, 1)); }
  // `value` in decimal, at least `width` digits (zeros in front).
  void add_number(std::uint64_t value, int width = 0) {
    char digits[24];
    const int most = std::min(width, static_cast<int>(sizeof digits));
    unsigned n = 0;
    do digits[n++] = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0);
    while (static_cast<int>(n) < most) digits[n++] = '0';
    while (n > 0) add(digits[--n]);
  }
  // Right-aligned in `width` columns, as the banner numbers its frames.
  void add_aligned(std::uint64_t value, int width) {
    int digits = 1;
    for (std::uint64_t v = value; v >= 10; v /= 10) ++digits;
    for (; digits < width; ++digits) add(' ');
    add_number(value);
  }
  void add_hex(std::uintptr_t value) {
    add("0x");
    char digits[2 * sizeof value];
    int n = 0;
    do digits[n++] = "0123456789abcdef"[value & 0xf];
    while ((value >>= 4) != 0);
    while (n > 0) add(digits[--n]);
  }
  // A JSON string as the log's serialiser writes it.
  void add_json(std::string_view s) {
    add('"');
    for (char c : s) {
      const auto u = static_cast<unsigned char>(c);
      switch (c) {
        case '"': add("\\\""); break;
        case '\\': add("\\\\"); break;
        case '\b': add("\\b"); break;
        case '\f': add("\\f"); break;
        case '\n': add("\\n"); break;
        case '\r': add("\\r"); break;
        case '\t': add("\\t"); break;
        default:
          if (u < 0x20) {
            add("\\u00");
            add("0123456789abcdef"[u >> 4]);
            add("0123456789abcdef"[u & 0xf]);
          } else {
            add(c);
          }
      }
    }
    add('"');
  }
  std::string_view view() const { return {buffer_, size_}; }

 private:
  char* buffer_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

struct LocalTime {
  int year, month, day, hour, minute, second;
  long nanos;
  long offset;
};

// The civil date of a count of days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(long long z, int& year, int& month, int& day) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// localtime_r takes the zone's lock and may allocate: the offset is the one
// read at install.
LocalTime local_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const long long local = static_cast<long long>(ts.tv_sec) + places.utc_offset;
  long long days = local / 86400;
  long long rest = local % 86400;
  if (rest < 0) rest += 86400, --days;
  LocalTime t{};
  civil_from_days(days, t.year, t.month, t.day);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest % 3600 / 60);
  t.second = static_cast<int>(rest % 60);
  t.nanos = ts.tv_nsec;
  t.offset = places.utc_offset;
  return t;
}

void add_date_time(Text& out, const LocalTime& t, char between) {
  out.add_number(static_cast<std::uint64_t>(t.year), 4);
  out.add('-');
  out.add_number(static_cast<std::uint64_t>(t.month), 2);
  out.add('-');
  out.add_number(static_cast<std::uint64_t>(t.day), 2);
  out.add(between);
  out.add_number(static_cast<std::uint64_t>(t.hour), 2);
  out.add(':');
  out.add_number(static_cast<std::uint64_t>(t.minute), 2);
  out.add(':');
  out.add_number(static_cast<std::uint64_t>(t.second), 2);
}

// RFC 3339 as the log writes it: the fewest of 3, 6 or 9 fraction digits
// that show the time exactly, and the offset as +HH:MM.
void add_rfc3339(Text& out, const LocalTime& t) {
  add_date_time(out, t, 'T');
  if (t.nanos != 0) {
    out.add('.');
    if (t.nanos % 1'000'000 == 0) out.add_number(static_cast<std::uint64_t>(t.nanos / 1'000'000), 3);
    else if (t.nanos % 1'000 == 0) out.add_number(static_cast<std::uint64_t>(t.nanos / 1'000), 6);
    else out.add_number(static_cast<std::uint64_t>(t.nanos), 9);
  }
  long off = t.offset;
  out.add(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  out.add_number(static_cast<std::uint64_t>(off / 3600), 2);
  out.add(':');
  out.add_number(static_cast<std::uint64_t>(off % 3600 / 60), 2);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    case SIGQUIT: return "SIGQUIT";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    default: return "signal";
  }
}

void add_payload(Text& out, int sig) {
  out.add("fatal signal ");
  out.add(signal_name(sig));
  out.add(" (");
  const char* description = ::sigdescr_np(sig);  // a constant text, unlike strsignal's buffer
  out.add(description ? description : "Unknown signal");
  out.add(')');
}

// The frame lines, numbered as the other reports number theirs, without a
// last line feed. The unwinder's own names go through a memory file; where
// there is none, the addresses.
std::string_view trace(int skip) {
  const int n = ::backtrace(frames, kMaxFrames);
  Text out(backtrace_text);
  if (skip >= n) return out.view();
  std::string_view lines;
  if (places.trace_fd >= 0 && ::ftruncate(places.trace_fd, 0) == 0 && ::lseek(places.trace_fd, 0, SEEK_SET) == 0) {
    ::backtrace_symbols_fd(frames + skip, n - skip, places.trace_fd);
    const ssize_t got = ::pread(places.trace_fd, symbols, sizeof symbols, 0);
    if (got > 0) lines = std::string_view(symbols, static_cast<std::size_t>(got));
  }
  int shown = 0;
  if (!lines.empty()) {
    while (!lines.empty()) {
      const std::size_t end = lines.find('\n');
      if (shown > 0) out.add('\n');
      out.add_aligned(static_cast<std::uint64_t>(shown++), 4);
      out.add(": ");
      out.add(lines.substr(0, end));
      if (end == std::string_view::npos) break;
      lines.remove_prefix(end + 1);
    }
  } else {
    for (int i = skip; i < n; ++i) {
      if (shown > 0) out.add('\n');
      out.add_aligned(static_cast<std::uint64_t>(shown++), 4);
      out.add(": ");
      out.add_hex(reinterpret_cast<std::uintptr_t>(frames[i]));
    }
  }
  return out.view();
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void append_to(const char* path, std::string_view text) {
  int fd;
  do fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  write_all(fd, text);
  ::close(fd);
}

// mkdir of the folder and every missing parent; failures are left to the open.
void make_folders(const char* path) {
  char part[PATH_MAX];
  const std::size_t length = ::strnlen(path, sizeof part - 1);
  ::memcpy(part, path, length);
  part[length] = '\0';
  for (std::size_t i = 1; i <= length; ++i) {
    if (part[i] != '/' && part[i] != '\0') continue;
    const char kept = part[i];
    part[i] = '\0';
    (void)::mkdir(part, 0777);
    part[i] = kept;
  }
}

bool copy_path(char (&to)[PATH_MAX], const std::string& from) {
  if (from.size() >= PATH_MAX) return false;
  ::memcpy(to, from.c_str(), from.size() + 1);
  return true;
}

}  // namespace signal_report

void prepare_signal_crash_report() {
  using namespace signal_report;
  // The first unwind loads the unwinder's library (an allocation and a lock
  // of the dynamic loader): done here, never first inside a handler.
  void* warm[2];
  (void)::backtrace(warm, 2);
  if (places.trace_fd < 0) places.trace_fd = ::memfd_create("korv-crash-trace", MFD_CLOEXEC);

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  places.utc_offset = ::localtime_r(&now, &local) ? local.tm_gmtoff : 0;

  places.home = false;
  auto home = files::home_dir();
  if (!home) return;
  const std::filesystem::path data = *home / ".korv";
  places.home = copy_path(places.data_dir, data.native()) && copy_path(places.logs_dir, (data / "logs").native()) &&
                copy_path(places.lifecycle_log, (data / "logs" / "app-lifecycle.jsonl").native()) &&
                copy_path(places.crash_log, (data / "crash.log").native());
}

void write_signal_crash_report(int sig, int skip) {
  using namespace signal_report;
  const std::string_view backtrace_lines = trace(skip + 2);  // this function and trace()
  const LocalTime now = local_now();

  // The event first, so a failure while printing still leaves it in the log.
  // The log's serialiser refuses text that is not UTF-8 (the line is lost):
  // the same rule here.
  if (places.home && utf8::is_valid_utf8(backtrace_lines)) {
    Text line(event);
    line.add(R"({"details":{"backtrace":)");
    line.add_json(backtrace_lines);
    line.add(R"(,"location":"unknown","payload":)");
    char payload_text[128];
    Text payload(payload_text);
    add_payload(payload, sig);
    line.add_json(payload.view());
    line.add(R"(},"event":"rust-panic","pid":)");
    line.add_number(static_cast<std::uint64_t>(::getpid()));
    line.add(R"(,"ts":")");
    add_rfc3339(line, now);
    line.add("\"}\n");
    make_folders(places.logs_dir);
    append_to(places.lifecycle_log, line.view());
  }

  Text text(banner);
  text.add('\n');
  text.add(kBars);
  text.add(" CRASH ");
  add_date_time(text, now, ' ');
  text.add(' ');
  text.add(kBars);
  text.add("\nPanic: ");
  add_payload(text, sig);
  text.add("\nLocation: unknown\nBacktrace:\n");
  text.add(backtrace_lines);
  text.add('\n');
  write_all(STDERR_FILENO, text.view());
  write_all(STDERR_FILENO, "\n");

  if (!places.home) return;
  make_folders(places.data_dir);
  struct stat st {};
  if (::stat(places.crash_log, &st) == 0 && st.st_size > kCrashLogLimit) (void)::truncate(places.crash_log, 0);
  append_to(places.crash_log, text.view());
}

}  // namespace korv::crash
