#include "webview/call_order.hpp"

#include <utility>

namespace korv::webview {

CallOrder::~CallOrder() {
  if (gap_timer_) g_source_remove(gap_timer_);
}

void CallOrder::arrive(const CallPlace& place, std::function<void()> run) {
  if (place.page != page_) {
    // A new page: what the old one left waiting goes first, in its order.
    auto left = std::exchange(early_, {});
    page_ = place.page;
    next_ = 0;
    for (auto& [seq, waiting] : left)
      if (waiting) waiting();
  }
  if (place.seq < next_) {
    // Its place was given up while it was on the way.
    if (run) run();
    return;
  }
  if (place.seq == next_) {
    ++next_;
    if (run) run();
  } else {
    early_[place.seq] = std::move(run);
  }
  run_due();  // those it let through, and calls that came while it ran
  watch_gap();
}

// A gap is watched from the moment it opens: the timer goes once it closes.
void CallOrder::watch_gap() {
  if (early_.empty()) {
    if (gap_timer_) g_source_remove(std::exchange(gap_timer_, 0));
    return;
  }
  if (gap_timer_) return;
  gap_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(GAP_WAIT.count()),
      [](gpointer self) -> gboolean {
        static_cast<CallOrder*>(self)->give_up_gap();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

// One call at a time, looked up afresh each turn: a call's run may spin the
// loop, and another call may arrive inside it.
void CallOrder::run_due() {
  for (auto it = early_.find(next_); it != early_.end(); it = early_.find(next_)) {
    auto run = std::move(it->second);
    early_.erase(it);
    ++next_;
    if (run) run();
  }
}

void CallOrder::give_up_gap() {
  gap_timer_ = 0;
  if (early_.empty()) return;
  next_ = early_.begin()->first;
  run_due();
  watch_gap();
}

}  // namespace korv::webview
