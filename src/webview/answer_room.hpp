#pragma once
// Large answers on their way to the page are held within a budget. A call
// whose command may answer beyond the streamed bound (Application::
// answers_large) starts only while the window's answers kept for the page
// (kept_answers.hpp) and the room reserved for the large calls still being
// built stay within ANSWER_ROOM_BUDGET, and while fewer than
// LARGE_BUILDS_AT_ONCE of them are being built; until then it waits here,
// not yet run, and every call the page made after it waits behind it, so
// calls still start in the page's order. The page fetches an answer as soon
// as it is told its name and each fetch makes room; an answer it never
// fetches is let go after a minute, so nothing waits here longer than that.
// A build that takes longer than LARGE_BUILD_HOLD (a read of a mount that
// hangs) holds the others back no longer: one that waits builds nothing
// meanwhile. The road out opens the gate: what waits runs then, taken as
// sent before the quit. GTK thread only.
#include <glib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <utility>

namespace korv::webview {

inline constexpr std::size_t ANSWER_ROOM_BUDGET = std::size_t{256} << 20;
inline constexpr std::size_t LARGE_BUILDS_AT_ONCE = 8;
// The room one large call takes while it is built: about what a read of a
// few MiB answers, framed.
inline constexpr std::size_t LARGE_BUILD_RESERVE = std::size_t{8} << 20;
inline constexpr std::chrono::milliseconds LARGE_BUILD_HOLD{2000};

class AnswerRoom {
 public:
  using Clock = std::chrono::steady_clock;
  // `kept_bytes`: the bytes of the answers the page has yet to fetch.
  explicit AnswerRoom(std::function<std::size_t()> kept_bytes) : kept_bytes_(std::move(kept_bytes)) {}
  AnswerRoom(const AnswerRoom&) = delete;
  AnswerRoom& operator=(const AnswerRoom&) = delete;
  ~AnswerRoom();

  // Runs `run` now, or once the calls before it ran and there is room for
  // it (`large`: its answer may be large). `run` is told the build it
  // started (0 for none: not large, or let go by the road out) and whether
  // the road out let it go.
  void admit(bool large, std::function<void(std::uint64_t build, bool at_quit)> run);
  // The build has sent its answer: its room is free.
  void large_answered(std::uint64_t build);
  // Answers left the window (fetched, or let go).
  void room_made() { run_waiting(); }
  // From now on nothing waits; what waits runs now.
  void open();

  std::size_t waiting() const { return waiting_.size(); }
  // The builds that still hold the others back.
  std::size_t building() const;

 private:
  struct Waiting {
    bool large;
    std::function<void(std::uint64_t, bool)> run;
  };
  bool fits() const;
  void start(Waiting next);
  void run_waiting();
  void watch_builds();

  std::function<std::size_t()> kept_bytes_;
  std::map<std::uint64_t, Clock::time_point> builds_;  // large calls whose answer is not sent yet, by start
  std::uint64_t next_build_ = 1;
  std::deque<Waiting> waiting_;
  bool open_ = false;
  bool running_ = false;  // run_waiting is on the stack
  guint hold_timer_ = 0;
};

}  // namespace korv::webview
