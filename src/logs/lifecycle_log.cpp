#include "logs/lifecycle_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <system_error>

#include "core/files.hpp"
#include "core/update_lock.hpp"
#include "logs/append_file.hpp"

namespace korv::logs {

std::string rfc3339_local(std::chrono::system_clock::time_point t) {
  auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns_total / 1'000'000'000);
  long ns = static_cast<long>(ns_total % 1'000'000'000);
  if (ns < 0) ns += 1'000'000'000, --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ns != 0) {
    if (ns % 1'000'000 == 0) out += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0) out += fmt::format(".{:06}", ns / 1'000);
    else out += fmt::format(".{:09}", ns);
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  return out;
}

namespace {

// Appends `line`, first moving a file that the line would take past the
// bound to ".1" (over the older one). The size check and the move hold the
// update lock, so two copies of the program appending rotate once, never
// one moving away the file the other has just begun. The other copy holds it
// only for a look, a rename and one line, and events are logged on the GTK
// thread too, so the wait is short; without the lock the line is still
// appended: losing it would be worse than a file a little past its bound.
void append_bounded(const std::filesystem::path& log, const std::string& line) {
  auto lock = files::lock_for_update(log, std::chrono::milliseconds(250));
  if (lock) {
    struct stat st{};
    if (::stat(log.c_str(), &st) == 0 && st.st_size > 0 &&
        static_cast<std::uint64_t>(st.st_size) + line.size() > kLifecycleLogLimit) {
      std::filesystem::path older = log;
      older += ".1";
      (void)::rename(log.c_str(), older.c_str());
    }
  }
  append_to_file(log, line);
}

}  // namespace

void append_app_lifecycle_event(std::string_view event, Json details) {
  auto home = files::home_dir();
  if (!home) return;
  std::filesystem::path logs = *home / ".korv" / "logs";
  if (!files::create_dirs(logs)) return;

  std::string line;
  try {
    Json entry = Json::object();
    entry["details"] = std::move(details);
    entry["event"] = std::string(event);
    entry["pid"] = static_cast<std::uint32_t>(::getpid());
    entry["ts"] = rfc3339_local(std::chrono::system_clock::now());
    line = entry.dump();  // strict: text that is not UTF-8 drops the line
  } catch (...) {
    return;
  }
  line += '\n';
  append_bounded(logs / "app-lifecycle.jsonl", line);
}

}  // namespace korv::logs
