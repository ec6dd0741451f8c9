/*
 * Entries sit in a list in the order they were told, with a map from name to list position, so a
 * fetch finds its answer by name while ageing looks only at the front. Byte counts move with the
 * texts: keep() adds to bytes_, take() shifts the size to on_way_, and arrived() takes it off
 * there. take() does not call on_room, since its bytes are still in use.
 */
#include "webview/kept_answers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace korv::webview {

KeptAnswers::~KeptAnswers() {
  // The timer's callback holds a bare `this`, so it must not outlive the store.
  if (age_timer_) g_source_remove(age_timer_);
}

void KeptAnswers::keep(std::string name, std::string text, const std::string& command) {
  (void)take(name);
  bytes_ += text.size();
  oldest_first_.push_back({std::move(name), std::move(text), command, Clock::now()});
  by_name_[oldest_first_.back().name] = std::prev(oldest_first_.end());
  watch_age();
}

std::string KeptAnswers::take(const std::string& name) {
  auto found = by_name_.find(name);
  if (found == by_name_.end()) return {};
  std::string text = std::move(found->second->text);
  bytes_ -= text.size();
  on_way_ += text.size();
  oldest_first_.erase(found->second);
  by_name_.erase(found);
  return text;
}

void KeptAnswers::arrived(std::size_t bytes) {
  // Clamped because the count is unsigned: arrived(150) with 100 on the way leaves 0 instead of
  // wrapping.
  on_way_ -= std::min(on_way_, bytes);
  tell_room();
}

void KeptAnswers::clear() {
  const bool had = !oldest_first_.empty();
  by_name_.clear();
  oldest_first_.clear();
  bytes_ = 0;
  if (had) tell_room();
}

void KeptAnswers::let_go_unfetched(Clock::time_point now) {
  bool gone = false;
  while (!oldest_first_.empty() && now - oldest_first_.front().told >= KEPT_UNFETCHED_FOR) {
    const Kept& oldest = oldest_first_.front();
    std::fputs(fmt::format("[ipc] Let go of the answer of {} ({} bytes): the page did not fetch it within {} s\n",
                           oldest.command, oldest.text.size(), KEPT_UNFETCHED_FOR.count())
                   .c_str(),
               stderr);
    bytes_ -= oldest.text.size();
    by_name_.erase(oldest.name);
    oldest_first_.pop_front();
    gone = true;
  }
  if (gone) tell_room();
}

// One timer at a time, due when the oldest answer has waited its time.
void KeptAnswers::watch_age() {
  // A running timer stays when the oldest answer is fetched; firing early, it lets nothing go and
  // is set again for the new front.
  if (age_timer_ || oldest_first_.empty()) return;
  const auto due = oldest_first_.front().told + KEPT_UNFETCHED_FOR - Clock::now();
  // Rounded up so it does not fire before the answer is due: told 59.2 s ago gives about 800 ms,
  // and an overdue one gives 1.
  const auto ms = std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(due).count());
  age_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(ms),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<KeptAnswers*>(data);
        self->age_timer_ = 0;
        self->let_go_unfetched(Clock::now());
        self->watch_age();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

}  // namespace korv::webview
