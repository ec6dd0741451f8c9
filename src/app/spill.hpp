#pragma once
// Keeps long arguments off the Node program's command line: a text longer
// than 2000 bytes goes into a private file in the temporary folder and the
// argument becomes "@kvmsg:" followed by the file's path. A text that itself
// begins with "@kvmsg:" is spilled whatever its length, so the Node program
// never takes a text of the user's for the name of a file to read.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korv {

inline constexpr std::size_t SPILL_THRESHOLD = 2000;
inline constexpr std::string_view SPILL_MARKER = "@kvmsg:";

// Whether a text of `threshold` bytes or less may travel inline.
inline bool passes_inline(std::string_view text, std::size_t threshold) {
  return text.size() <= threshold && !text.starts_with(SPILL_MARKER);
}

struct SpilledArg {
  std::string arg;                            // the marker, or the text itself
  std::optional<std::filesystem::path> file;  // the file written, if any
};

// Never fails: when the file cannot be written the text comes back as it is.
// The caller deletes `file` after its call (ScopedSpill does that).
SpilledArg spill_to_temp_if_large(std::string_view text);
// The same in a given folder.
SpilledArg spill_to_temp_if_large(std::string_view text, const std::filesystem::path& dir);

// A spill whose file is removed when it goes out of scope.
class ScopedSpill {
 public:
  explicit ScopedSpill(std::string_view text) : spilled_(spill_to_temp_if_large(text)) {}
  ~ScopedSpill();
  ScopedSpill(const ScopedSpill&) = delete;
  ScopedSpill& operator=(const ScopedSpill&) = delete;
  const std::string& arg() const { return spilled_.arg; }
  const std::optional<std::filesystem::path>& file() const { return spilled_.file; }

 private:
  SpilledArg spilled_;
};

}  // namespace korv
