/*
 * Decides whether a folder named by an environment variable may be used. named_place reads the
 * variable and passes it to judged_place, which treats empty as unset and asks place_refusal for a
 * reason; a refusal is printed and becomes no value. Only the set of lines already printed is kept
 * between calls, under its own mutex.
 */
#include "core/surrounding_places.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "core/trusted_programs.hpp"
#include "core/utf8_text.hpp"

namespace korv::places {

bool is_place_variable(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "HOME",          "USERPROFILE",     "APPDATA",        "LOCALAPPDATA",    "ProgramData",  "XDG_DATA_HOME",
      "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "KORV_DATA_DIR"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

std::optional<std::string> place_refusal(std::string_view value) {
  if (value.empty() || value.front() != '/') return "a relative place names a folder below the working folder";
  const std::filesystem::path place(value);
  const auto judged = programs::judge_folder(place);
  if (judged.trusted()) return std::nullopt;
  // A folder that is there but fails is refused at once; only a missing one leads to the walk
  // upwards.
  if (judged.kind != programs::Judgement::Missing) return judged.reason;
  // Not there yet: it counts when the nearest folder that is there passes,
  // since then only this user or root can make what is missing.
  for (auto up = place.parent_path(); !up.empty(); up = up.parent_path()) {
    // For a missing /home/u/a/b with a missing too, this judges /home/u/a, then /home/u, whose
    // result decides.
    const auto above = programs::judge_folder(up);
    if (above.trusted()) return std::nullopt;
    if (above.kind != programs::Judgement::Missing)
      return utf8::utf8_lossy(up.native()) + ", the nearest folder there: " + above.reason;
    // The parent of the root is the root itself, so without this stop the loop would never end.
    if (up == up.root_path()) break;
  }
  return "it is missing";
}

std::optional<std::filesystem::path> judged_place(std::string_view variable, std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  auto refusal = place_refusal(*value);
  if (!refusal) return std::filesystem::path(*value);
  static std::mutex told_mutex;
  static std::set<std::string> told;
  const std::string line =
      "[Places] " + std::string(variable) + " passed over: " + utf8::utf8_lossy(*value) + ": " + *refusal;
  std::lock_guard lock(told_mutex);
  // Keyed by the whole line, so the same value refused for a new reason is told again; after 256
  // different lines new ones are dropped, which bounds the memory.
  if (told.size() < 256 && told.insert(line).second) std::fprintf(stderr, "%s\n", line.c_str());
  return std::nullopt;
}

std::optional<std::filesystem::path> named_place(const char* variable) {
  const char* value = std::getenv(variable);
  return judged_place(variable, value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace korv::places
