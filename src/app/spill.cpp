#include "app/spill.hpp"

#include <unistd.h>

#include <chrono>

#include "app/utf8_text.hpp"
#include "core/files.hpp"

namespace korv {
namespace {

std::uint64_t epoch_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The millisecond alone would let two spills at once share (and read or
// delete) one file; each spill gets its own private file instead.
Result<SpilledArg> write_spill(std::string_view text, const std::filesystem::path& dir) {
  auto path = files::write_private_temp(fmt::format("kvmsg_{}_", epoch_millis()), ".txt", text, dir);
  if (!path) return fail(std::move(path.error()));
  return SpilledArg{std::string(SPILL_MARKER) + app::utf8_lossy(path->native()), std::move(*path)};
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

SpilledArg spill_to_temp_if_large(std::string_view text, const std::filesystem::path& dir) {
  if (passes_inline(text, SPILL_THRESHOLD)) return {std::string(text), std::nullopt};
  auto spilled = write_spill(text, dir);
  if (!spilled) return {std::string(text), std::nullopt};
  return std::move(*spilled);
}

SpilledArg spill_to_temp_if_large(std::string_view text) { return spill_to_temp_if_large(text, files::temp_dir()); }

ScopedSpill::~ScopedSpill() {
  if (spilled_.file) ::unlink(spilled_.file->c_str());
}

}  // namespace korv
