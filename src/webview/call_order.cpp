#include "webview/call_order.hpp"

#include <utility>

namespace korv::webview {

CallOrder::~CallOrder() {
  if (gap_timer_) g_source_remove(gap_timer_);
}

bool CallOrder::of_current_page(const CallPlace& place) {
  if (place.page == page_) return true;
  if (replaced_.contains(place.page)) return false;
  if (!page_.empty()) {
    replaced_.insert(page_);
    replaced_order_.push_back(page_);
    if (replaced_order_.size() > REPLACED_KEPT) {
      replaced_.erase(replaced_order_.front());
      replaced_order_.pop_front();
    }
  }
  page_ = place.page;
  next_ = 0;
  if (gap_timer_) g_source_remove(std::exchange(gap_timer_, 0));
  // What the old page left waiting goes first, in its order; its kept places
  // are given up. A call's run may spin the loop: the new page's calls that
  // come meanwhile wait in early_ for the end of it.
  auto left = std::exchange(early_, {});
  ++running_replaced_;
  for (auto& [seq, waiting] : left)
    if (waiting.run) waiting.run();
  --running_replaced_;
  return true;
}

void CallOrder::arrive(const CallPlace& place, std::function<void()> run, std::function<void()> refuse) {
  if (!of_current_page(place)) {
    // A replaced page's: its turn has passed.
    if (run && refuse) refuse();
    return;
  }
  if (place.seq < next_) {
    // Its place was given up while it was on the way.
    if (run) run();
    return;
  }
  auto it = early_.find(place.seq);
  if (it != early_.end() && !it->second.kept) {
    // The number came twice (only a script of ours could send it): the
    // second goes at once rather than standing in for the first.
    if (run) run();
    return;
  }
  if (place.seq == next_ && !running_replaced_) {
    if (it != early_.end()) early_.erase(it);
    ++next_;
    if (run) run();
  } else {
    early_[place.seq] = Waiting{false, std::move(run)};
  }
  run_due();  // those it let through, and calls that came while it ran
  watch_gap();
}

void CallOrder::keep(const CallPlace& place) {
  if (!of_current_page(place) || place.seq < next_) return;
  early_.try_emplace(place.seq, Waiting{true, {}});  // a call already here stays
  run_due();  // calls of a new page that came while the old page's ran
  watch_gap();
}

void CallOrder::begin_quit() {
  if (quitting_) return;
  quitting_ = true;
  quit_page_ = page_;
  for (const auto& [seq, waiting] : early_) before_quit_.insert(seq);
}

bool CallOrder::sent_before_quit(const CallPlace& place) const {
  return quitting_ && place.page == quit_page_ && before_quit_.contains(place.seq);
}

bool CallOrder::awaits_sent_calls() const {
  if (!quitting_ || page_ != quit_page_) return false;
  for (const auto& [seq, waiting] : early_)
    if (before_quit_.contains(seq)) return true;
  return false;
}

// A gap, a number that has not come at all while calls wait behind it, is
// watched from the moment it opens: the timer goes once it closes. A place
// kept for a POST is no gap.
void CallOrder::watch_gap() {
  if (early_.empty() || early_.contains(next_)) {
    if (gap_timer_) g_source_remove(std::exchange(gap_timer_, 0));
    return;
  }
  if (gap_timer_) return;
  gap_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(gap_wait_.count()),
      [](gpointer self) -> gboolean {
        static_cast<CallOrder*>(self)->give_up_gap();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

// One call at a time, looked up afresh each turn: a call's run may spin the
// loop, and another call may arrive inside it. A kept place stops the walk
// until its call comes or the page gives it up.
void CallOrder::run_due() {
  if (running_replaced_) return;
  for (auto it = early_.find(next_); it != early_.end() && !it->second.kept; it = early_.find(next_)) {
    auto run = std::move(it->second.run);
    early_.erase(it);
    ++next_;
    if (run) run();
  }
}

void CallOrder::give_up_gap() {
  gap_timer_ = 0;
  if (early_.empty() || early_.contains(next_)) return;
  next_ = early_.begin()->first;
  run_due();
  watch_gap();
}

}  // namespace korv::webview
