#pragma once
// Another local user at work in a folder that the kernel does not protect
// (0777 without the sticky bit, or a sticky folder of that user's): as soon
// as an entry whose name begins with `prefix` appears there, it exchanges
// that entry (RENAME_EXCHANGE), when the test says so, with a link of its own
// to a folder of its own, "thief", so that whatever goes on by that name goes
// into its folder, and the item made lands at "bait". The test holds the
// program at the point to attack (an OpenatHold) and calls swap() there, so
// the swap happens at that point on any machine. A forked child that drops
// to `uid` (the tests run as root); it swaps once and ends, or ends at its
// deadline.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace korv::test {

class NameSwapper {
 public:
  // Ready once it watches `folder` ("thief" and "bait" made there).
  static Result<NameSwapper> start(const std::filesystem::path& folder, const std::string& prefix, uid_t uid);
  NameSwapper(NameSwapper&& other) noexcept;
  NameSwapper& operator=(NameSwapper&&) = delete;
  ~NameSwapper();

  // Swaps the entry seen (waiting for it to appear) and waits for the child
  // to end: whether it swapped.
  bool swap();
  // Whether swap() was called and swapped.
  bool swapped() const { return swapped_; }
  std::filesystem::path thief() const { return folder_ / "thief"; }
  std::filesystem::path bait() const { return folder_ / "bait"; }

 private:
  NameSwapper(std::filesystem::path folder, pid_t pid, int report, int go)
      : folder_(std::move(folder)), pid_(pid), report_(report), go_(go) {}
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int report_ = -1;
  int go_ = -1;  // a byte written here makes the child swap
  bool swapped_ = false;
};

// The shared folders such a user swaps in, at once (the program held at its
// first open of the item it made, before its first byte) and once the work
// is under way (held in the middle of the content).
struct SwapRow {
  const char* label;
  mode_t mode;
  uid_t owner;
  bool under_way;
};
inline constexpr SwapRow kSwapRows[] = {{"a root-owned 0777 folder, at once", 0777, 0, false},
                                       {"a root-owned 0777 folder, under way", 0777, 0, true},
                                       {"a sticky folder of the other user's, at once", 01777, 1, false},
                                       {"a sticky folder of the other user's, under way", 01777, 1, true}};

// The regular files below `dir`, links not followed: what another user got.
std::size_t files_below(const std::filesystem::path& dir);

}  // namespace korv::test
