#include "node/spill.hpp"

#include <unistd.h>

#include <chrono>

#include "core/files.hpp"
#include "core/process/process_id.hpp"
#include "core/utf8_text.hpp"

namespace korv {
namespace {

std::uint64_t epoch_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The millisecond alone would let two spills at once share (and read or
// delete) one file; each spill gets its own private file instead.
Result<SpilledArg> write_spill(std::string_view text, const std::filesystem::path& dir) {
  // The writer's process id tells the start-up sweep whether it is gone.
  auto path = files::write_private_temp(fmt::format("kvmsg_{}_{}_", epoch_millis(), ::getpid()), ".txt", text, dir);
  if (!path) return fail(std::move(path.error()));
  return SpilledArg{std::string(SPILL_MARKER) + utf8::utf8_lossy(path->native()), std::move(*path)};
}

}  // namespace

bool must_spill(std::string_view text) {
  return text.size() > ARG_INLINE_MAX || text.find('\0') != std::string_view::npos || text.starts_with(SPILL_MARKER);
}

Result<SpilledArg> spill_if_needed(std::string_view text, std::size_t threshold) {
  bool required = must_spill(text);
  if (!required && text.size() <= threshold) return SpilledArg{std::string(text), std::nullopt};
  auto spilled = write_spill(text, files::temp_dir());
  if (!spilled && !required) return SpilledArg{std::string(text), std::nullopt};
  return spilled;
}

Result<SpilledArg> spill_whole(std::string_view text) { return write_spill(text, files::temp_dir()); }

SpilledArg spill_to_temp_if_large(std::string_view text, const std::filesystem::path& dir) {
  if (passes_inline(text, SPILL_THRESHOLD)) return {std::string(text), std::nullopt};
  auto spilled = write_spill(text, dir);
  if (!spilled) return {std::string(text), std::nullopt};
  return std::move(*spilled);
}

std::optional<pid_t> spill_owner(std::string_view name) {
  // kvmsg_, digits, _, the process id, _, the unique part, .txt
  if (!name.starts_with("kvmsg_") || !name.ends_with(".txt")) return std::nullopt;
  name = name.substr(6, name.size() - 10);
  auto first = name.find('_');
  auto second = first == std::string_view::npos ? first : name.find('_', first + 1);
  if (second == std::string_view::npos || name.find('_', second + 1) != std::string_view::npos) return std::nullopt;
  auto unique = name.substr(second + 1);
  if (!process::is_decimal(name.substr(0, first)) || unique.empty() ||
      unique.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return process::parse_process_id(name.substr(first + 1, second - first - 1));
}

SpilledArg spill_to_temp_if_large(std::string_view text) { return spill_to_temp_if_large(text, files::temp_dir()); }

ScopedSpill::~ScopedSpill() {
  if (spilled_.file) ::unlink(spilled_.file->c_str());
}

}  // namespace korv
