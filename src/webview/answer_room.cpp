#include "webview/answer_room.hpp"

#include <algorithm>
#include <utility>

namespace korv::webview {

AnswerRoom::~AnswerRoom() {
  if (hold_timer_) g_source_remove(hold_timer_);
}

std::size_t AnswerRoom::building() const {
  const auto since = Clock::now() - LARGE_BUILD_HOLD;
  return static_cast<std::size_t>(
      std::count_if(builds_.begin(), builds_.end(), [&](const auto& build) { return build.second > since; }));
}

// One large call always fits when nothing is kept or built: an answer larger
// than the budget still goes.
bool AnswerRoom::fits() const {
  if (open_) return true;
  const std::size_t kept = kept_bytes_(), held = building();
  if (held == 0 && kept == 0) return true;
  return held < LARGE_BUILDS_AT_ONCE && kept + (held + 1) * LARGE_BUILD_RESERVE <= ANSWER_ROOM_BUDGET;
}

void AnswerRoom::start(Waiting next) {
  std::uint64_t build = 0;
  if (next.large && !open_) {
    build = next_build_++;
    builds_.emplace(build, Clock::now());
  }
  next.run(build, open_);
}

void AnswerRoom::admit(bool large, std::function<void(std::uint64_t, bool)> run) {
  if (waiting_.empty() && (!large || fits())) return start({large, std::move(run)});
  waiting_.push_back({large, std::move(run)});
  watch_builds();
}

void AnswerRoom::large_answered(std::uint64_t build) {
  if (builds_.erase(build)) run_waiting();
}

void AnswerRoom::open() {
  open_ = true;
  run_waiting();
}

// A call run here may answer at once and come back here: the walk goes on
// in the outer call.
void AnswerRoom::run_waiting() {
  if (running_) return;
  running_ = true;
  while (!waiting_.empty() && (!waiting_.front().large || fits())) {
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    start(std::move(next));
  }
  running_ = false;
  watch_builds();
}

// While a call waits, the walk is tried again when the oldest build that
// holds it back stops holding.
void AnswerRoom::watch_builds() {
  if (hold_timer_ || waiting_.empty()) return;
  const auto since = Clock::now() - LARGE_BUILD_HOLD;
  auto oldest = Clock::time_point::max();
  for (const auto& [build, started] : builds_)
    if (started > since) oldest = std::min(oldest, started);
  if (oldest == Clock::time_point::max()) return;  // only the page's fetches make room now
  const auto due = std::chrono::ceil<std::chrono::milliseconds>(oldest + LARGE_BUILD_HOLD - Clock::now());
  hold_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long long>(1, due.count())),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<AnswerRoom*>(data);
        self->hold_timer_ = 0;
        self->run_waiting();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

}  // namespace korv::webview
