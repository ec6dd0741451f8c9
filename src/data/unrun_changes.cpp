/*
 * Stores changes that were accepted but not run as JSON records on disk, and replays them later
 * through functions registered by kind. Keeping a change writes one record holding its kind and
 * its given value. Applying lists the records, sorts them by name, reads each one and passes its
 * value to the applier for its kind. A record is removed only after its applier succeeds, so
 * appliers must be registered before the replay, or their records stay in the folder.
 */
#include "data/unrun_changes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "core/bounded_read.hpp"
#include "core/files.hpp"
#include "core/sys_error.hpp"
#include "core/utf8_text.hpp"
#include "data/data_folder.hpp"

namespace korv::data {
namespace {

namespace fs = std::filesystem;

// A record larger than this was not written by us: it is named, not read.
constexpr std::size_t kMaxRecordBytes = 64u << 20;

std::mutex& appliers_mutex() {
  static std::mutex m;
  return m;
}
// Callers hold appliers_mutex() while they use the map.
std::map<std::string, UnrunApplier, std::less<>>& appliers() {
  static std::map<std::string, UnrunApplier, std::less<>> a;
  return a;
}

// This run's records sort after an earlier run's (its start, in
// nanoseconds), and among themselves in the order they were kept.
std::string next_record_name() {
  static const auto run = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  static std::atomic<unsigned> kept{0};
  // The zero padding makes text order equal number order: a run's third record ends in
  // "-000002.json" and sorts before "-000010.json".
  return fmt::format("{:020}-{:06}.json", run, kept++);
}

void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The record's kind and what the change was given, or why it cannot be read.
Result<std::pair<std::string, Json>> read_record(const fs::path& path) {
  auto text = files::read_regular_file(path, kMaxRecordBytes);
  if (!text && text.error().fault == files::BoundedReadFault::TooLarge)
    return fail("it is larger than a kept change can be");
  if (!text) return fail(std::move(text.error().message));
  auto record = json::parse(*text);
  // The object check comes first, so that keys are looked up only in an object. "given" may hold
  // any value, even null, but must be present.
  if (!record || !record->is_object() || !(*record)["kind"].is_string() || !record->contains("given"))
    return fail("it is not a kept change");
  return std::pair{(*record)["kind"].get<std::string>(), (*record)["given"]};
}

}  // namespace

Status keep_unrun_change_in(const fs::path& data_dir, std::string_view kind, const Json& given) {
  const fs::path folder = data_dir / kUnrunChangesFolder;
  // A folder left by an earlier call is no failure, hence EEXIST passes.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  const Json record{{"kind", kind}, {"given", given}};
  return files::write_atomic(folder / next_record_name(), record.dump(), 0600);
}

void keep_unrun_change(std::string_view kind, const Json& given, std::string_view what) {
  auto data = data_dir();
  // A data folder that cannot be found becomes the same kind of failure as a failed write, so one
  // message covers both.
  Status kept = data ? keep_unrun_change_in(*data, kind, given) : Status(std::unexpected(std::move(data.error())));
  if (!kept)
    std::fprintf(stderr, "[Data] %.*s was not run before the program quit, and could not be kept: %s\n",
                 static_cast<int>(what.size()), what.data(), kept.error().c_str());
}

void add_unrun_applier(std::string kind, UnrunApplier apply) {
  std::lock_guard lock(appliers_mutex());
  // A second applier for the same kind replaces the first.
  appliers()[std::move(kind)] = std::move(apply);
}

void apply_unrun_changes(const fs::path& data_dir) {
  const fs::path folder = data_dir / kUnrunChangesFolder;
  std::vector<fs::path> records;
  std::error_code ec;
  // A missing folder sets `ec` and leaves the list empty. An error midway ends the listing, and
  // the records found so far are still applied.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json" && it->path().filename().native().front() != '.')
      records.push_back(it->path());
  std::sort(records.begin(), records.end());
  for (const auto& path : records) {
    const std::string shown = utf8::utf8_lossy(path.native());
    auto record = read_record(path);
    if (!record) {
      say(fmt::format("[Data] A change kept at a quit could not be read ({}); it stays in {}", record.error(), shown));
      continue;
    }
    // Copied out under the lock and called after it is released, so a slow applier holds up no
    // registration.
    UnrunApplier apply;
    {
      std::lock_guard lock(appliers_mutex());
      if (auto it = appliers().find(record->first); it != appliers().end()) apply = it->second;
    }
    Result<std::string> line =
        apply ? apply(record->second) : Result<std::string>(std::unexpected(std::string("nothing applies its kind")));
    // The record stays for another try at the next start, and the later changes still run.
    if (!line) {
      say(fmt::format("[Data] A change kept at a quit ({}) could not be applied: {}; it stays in {}", record->first,
                      line.error(), shown));
      continue;
    }
    // Applied first, then forgotten: a kill between applies it once more.
    fs::remove(path, ec);
    say("[Data] " + *line);
  }
}

void apply_unrun_changes() {
  if (auto data = data_dir()) apply_unrun_changes(*data);
}

}  // namespace korv::data
