#include "webview/call_order.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace korv::webview {

template <void (CallOrder::*GiveUp)()>
guint CallOrder::give_up_after(std::chrono::milliseconds wait) {
  return g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()),
      [](gpointer self) -> gboolean {
        (static_cast<CallOrder*>(self)->*GiveUp)();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

CallOrder::~CallOrder() {
  if (gap_timer_) g_source_remove(gap_timer_);
  if (count_timer_) g_source_remove(count_timer_);
  if (quit_kept_timer_) g_source_remove(quit_kept_timer_);
}

bool CallOrder::of_current_page(const CallPlace& place) {
  if (place.page == page_) return true;
  if (replaced_.contains(place.page)) return false;
  // An id that is not the page's, while no other page has been committed
  // since it began: not the window's page, which goes on.
  if (!page_.empty() && !new_page_due_) return false;
  new_page_due_ = false;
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

bool CallOrder::keep(const CallPlace& place) {
  if (!of_current_page(place)) return false;
  if (place.seq < next_) return true;
  early_.try_emplace(place.seq, Waiting{true, {}});  // a call already here stays
  run_due();  // calls of a new page that came while the old page's ran
  watch_gap();
  return true;
}

void CallOrder::begin_quit() {
  if (quitting_) return;
  quitting_ = true;
  quit_page_ = page_;
  bool kept = false;
  for (const auto& [seq, waiting] : early_) {
    before_quit_.insert(seq);
    kept = kept || waiting.kept;
  }
  if (!kept) return;
  quit_kept_timer_ = give_up_after<&CallOrder::give_up_kept_at_quit>(QUIT_KEPT_WAIT);
}

// A POST the page kept a place for that has not come within QUIT_KEPT_WAIT
// of the road out's start is not waited for any longer: its place is given
// up as the page would give it up, and the POST, should it come still, runs.
void CallOrder::give_up_kept_at_quit() {
  quit_kept_timer_ = 0;
  if (page_ != quit_page_) return;
  std::vector<std::uint64_t> kept;
  for (const auto& [seq, waiting] : early_)
    if (waiting.kept && before_quit_.contains(seq)) kept.push_back(seq);
  for (auto seq : kept) {
    std::fprintf(stderr,
                 "[webview] the road out no longer waits for the data of call %llu, which the page kept a place for "
                 "%lld s ago and never sent\n",
                 static_cast<unsigned long long>(seq), static_cast<long long>(QUIT_KEPT_WAIT.count() / 1000));
    arrive({page_, seq}, {});
  }
}

void CallOrder::ask_page() {
  if (quitting_) asking_ = true;
}

void CallOrder::page_sent(const std::string& page, std::uint64_t count) {
  if (!asking_) return;
  asking_ = false;
  counted_page_ = page;
  counted_ = count;
  watch_count();
}

void CallOrder::watch_count() {
  if (count_timer_) return;
  count_timer_ = give_up_after<&CallOrder::give_up_uncome>(GAP_WAIT);
}

// A number after which something has come is a gap, which watch_gap gives
// up; the numbers at the end of the count, with nothing after them, are
// given up here.
void CallOrder::give_up_uncome() {
  count_timer_ = 0;
  if (page_ != counted_page_) {
    counted_ = 0;  // a new page whose first call never came
  } else if (early_.empty()) {
    counted_ = std::min(counted_, next_);
  } else {
    watch_count();  // what came still waits (a POST, a gap): looked at again later
  }
}

void CallOrder::page_unanswered() {
  if (!asking_) return;
  asking_ = false;
  counted_page_ = page_;
  counted_ = early_.empty() ? next_ : std::max(next_, early_.rbegin()->first + 1);
}

bool CallOrder::sent_before_quit(const CallPlace& place) const {
  if (!quitting_) return false;
  // Before the page's answer, whatever comes was made before it.
  if (asking_) return true;
  if (place.page == counted_page_ && place.seq < counted_) return true;
  return place.page == quit_page_ && before_quit_.contains(place.seq);
}

bool CallOrder::awaits_sent_calls() const {
  if (!quitting_) return false;
  if (asking_) return true;
  if (counted_ > 0 && !replaced_.contains(counted_page_)) {
    // A new page's counted calls that have not come yet, or a count not
    // reached: the number next to run is below it, or a kept place holds it.
    if (page_ != counted_page_ || next_ < counted_) return true;
  }
  if (page_ != quit_page_) return false;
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
  gap_timer_ = give_up_after<&CallOrder::give_up_gap>(gap_wait_);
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
