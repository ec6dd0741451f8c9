#include "webview/post_turns.hpp"

namespace korv::webview {

void PostTurns::kept(const CallPlace& place, std::function<void()> tell) {
  Key key{place.page, place.seq};
  if (answered_early_.erase(key)) return tell();
  auto [it, added] = held_.try_emplace(std::move(key), std::move(tell));
  if (!added) {
    // The same place twice (only a script of ours could send it): the first
    // is answered now rather than left without an answer.
    auto first = std::exchange(it->second, std::move(tell));
    if (first) first();
  }
}

void PostTurns::answered(const CallPlace& place) {
  Key key{place.page, place.seq};
  auto it = held_.find(key);
  if (it == held_.end()) {
    answered_early_.insert(std::move(key));
    return;
  }
  auto tell = std::move(it->second);
  held_.erase(it);
  if (tell) tell();
}

void PostTurns::clear() {
  auto held = std::exchange(held_, {});
  answered_early_.clear();
  for (auto& [key, tell] : held)
    if (tell) tell();
}

}  // namespace korv::webview
