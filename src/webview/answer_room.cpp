#include "webview/answer_room.hpp"

#include <utility>

namespace korv::webview {

// One large call always fits when nothing is kept or built: an answer larger
// than the budget still goes.
bool AnswerRoom::fits() const {
  if (open_) return true;
  const std::size_t kept = kept_bytes_();
  if (building_ == 0 && kept == 0) return true;
  return building_ < LARGE_BUILDS_AT_ONCE && kept + (building_ + 1) * LARGE_BUILD_RESERVE <= ANSWER_ROOM_BUDGET;
}

void AnswerRoom::admit(bool large, std::function<void(bool)> run) {
  if (waiting_.empty() && (!large || fits())) {
    if (large) ++building_;
    run(false);
    return;
  }
  waiting_.push_back({large, std::move(run)});
}

void AnswerRoom::large_answered() {
  if (building_ > 0) --building_;
  run_waiting();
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
    if (next.large && !open_) ++building_;
    next.run(open_);
  }
  running_ = false;
}

}  // namespace korv::webview
