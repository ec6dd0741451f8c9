#include "webview/call_order.hpp"

#include <utility>

namespace korv::webview {

CallOrder::~CallOrder() {
  if (gap_timer_) g_source_remove(gap_timer_);
  for (auto& [page, r] : retiring_)
    if (r.timer) g_source_remove(r.timer);
}

bool CallOrder::of_current_page(const CallPlace& place) {
  if (place.page == page_) return true;
  if (replaced_.contains(place.page)) return false;
  // A new page: what the old one left waiting goes first, in its order, up
  // to a place it kept for a POST; the calls behind that wait for it apart.
  if (!page_.empty()) {
    replaced_.insert(page_);
    replaced_order_.push_back(page_);
    if (replaced_order_.size() > REPLACED_KEPT) {
      replaced_.erase(replaced_order_.front());
      replaced_order_.pop_front();
    }
  }
  auto left = std::exchange(early_, {});
  auto old = std::exchange(page_, place.page);
  next_ = 0;
  if (gap_timer_) g_source_remove(std::exchange(gap_timer_, 0));
  if (!left.empty()) retire(std::move(old), std::move(left));
  return true;
}

void CallOrder::retire(std::string page, std::map<std::uint64_t, Waiting> left) {
  auto& r = retiring_[page];
  r.early = std::move(left);
  struct Timer {
    CallOrder* order;
    std::string page;
  };
  r.timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(RETIRED_WAIT.count()),
      [](gpointer data) -> gboolean {
        auto* t = static_cast<Timer*>(data);
        auto it = t->order->retiring_.find(t->page);
        if (it != t->order->retiring_.end()) {
          it->second.timer = 0;
          t->order->run_retiring(t->page, true);
        }
        return G_SOURCE_REMOVE;
      },
      new Timer{this, page}, [](gpointer data) { delete static_cast<Timer*>(data); });
  run_retiring(page, false);
}

// One call at a time, looked up afresh each turn, as run_due.
void CallOrder::run_retiring(const std::string& page, bool all) {
  for (;;) {
    auto r = retiring_.find(page);
    if (r == retiring_.end()) return;
    auto first = r->second.early.begin();
    if (first == r->second.early.end()) {
      if (r->second.timer) g_source_remove(r->second.timer);
      retiring_.erase(r);
      return;
    }
    if (first->second.kept && !all) return;
    auto run = std::move(first->second.run);
    r->second.early.erase(first);
    if (run) run();
  }
}

void CallOrder::arrive(const CallPlace& place, std::function<void()> run) {
  if (auto r = retiring_.find(place.page); r != retiring_.end()) {
    // A replaced page's call that its later calls wait for takes its place;
    // any other runs at once.
    auto it = r->second.early.find(place.seq);
    if (it == r->second.early.end() || !it->second.kept) {
      if (run) run();
      return;
    }
    it->second = Waiting{false, std::move(run)};
    return run_retiring(place.page, false);
  }
  if (!of_current_page(place) || place.seq < next_) {
    // A replaced page's, or its place was given up while it was on the way.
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
  if (place.seq == next_) {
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
  watch_gap();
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
      G_PRIORITY_DEFAULT, static_cast<guint>(GAP_WAIT.count()),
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
