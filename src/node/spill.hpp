#pragma once
// Keeps long arguments off the Node program's command line: a text longer
// than 2000 bytes goes into a private file in the temporary folder and the
// argument becomes "@kvmsg:" followed by the file's path. A text that itself
// begins with "@kvmsg:" is spilled whatever its length, so the Node program
// never takes a text of the user's for the name of a file to read, and so is
// one holding a NUL byte, which would cut the argument short.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace korv {

inline constexpr std::size_t SPILL_THRESHOLD = 2000;
inline constexpr std::string_view SPILL_MARKER = "@kvmsg:";
// The longest text one command-line argument holds (its NUL makes 128 KiB).
inline constexpr std::size_t ARG_INLINE_MAX = 128 * 1024 - 1;

struct SpilledArg {
  std::string arg;                            // the marker, or the text itself
  std::optional<std::filesystem::path> file;  // the file written, if any
};

// Whether a text cannot travel as one command-line argument as it stands:
// 128 KiB or more (Linux refuses such an argument), a NUL byte (which would
// cut it short), or the marker at its start (the Node program would read the
// file it names instead of the text).
bool must_spill(std::string_view text);

// Whether a text may travel inline: `threshold` bytes or less, and nothing
// that must_spill.
inline bool passes_inline(std::string_view text, std::size_t threshold) {
  return text.size() <= threshold && !must_spill(text);
}

// Spills a text longer than `threshold` bytes, and any text that must_spill.
// A text that only passes the threshold comes back as it is when the file
// cannot be written; one that must spill fails with the write error instead.
Result<SpilledArg> spill_if_needed(std::string_view text, std::size_t threshold = SPILL_THRESHOLD);

// Writes the text to a spill file whatever it holds (a secret that must not
// travel on a command line); the write error when it cannot.
Result<SpilledArg> spill_whole(std::string_view text);

// Never fails: when the file cannot be written the text comes back as it is.
// The caller deletes `file` after its call (ScopedSpill does that).
SpilledArg spill_to_temp_if_large(std::string_view text);
// The same in a given folder.
SpilledArg spill_to_temp_if_large(std::string_view text, const std::filesystem::path& dir);

// The process that wrote a spill file of this name
// ("kvmsg_{ms}_{pid}_{unique}.txt"); nothing for any other name.
std::optional<pid_t> spill_owner(std::string_view file_name);

// A spill whose file is removed when it goes out of scope.
class ScopedSpill {
 public:
  explicit ScopedSpill(std::string_view text) : spilled_(spill_to_temp_if_large(text)) {}
  explicit ScopedSpill(SpilledArg spilled) : spilled_(std::move(spilled)) {}
  ~ScopedSpill();
  ScopedSpill(const ScopedSpill&) = delete;
  ScopedSpill& operator=(const ScopedSpill&) = delete;
  const std::string& arg() const { return spilled_.arg; }
  const std::optional<std::filesystem::path>& file() const { return spilled_.file; }

 private:
  SpilledArg spilled_;
};

}  // namespace korv
