#pragma once
// A POSTed call's answer takes its turn in the page among the answers that
// come by the script message (ipc_script.cpp): the page settles answers in
// the order they were given, and a POST's response is not ordered against
// the messages' replies. So the reply to the message that kept the POST's
// place is held, and given when the call's answer is sent: it reaches the
// page in the order the answers were given, and the page settles the POST's
// answer in that turn. The two arrive in either order; a place whose call
// was answered before its message came has its message answered at once.
// GTK thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "webview/call_order.hpp"

namespace korv::webview {

class PostTurns {
 public:
  // The page's message that keeps the place; `tell` answers it.
  void kept(const CallPlace& place, std::function<void()> tell);
  // The place's call was answered, or will never be (given up, refused):
  // its message is answered now, or as soon as it comes.
  void answered(const CallPlace& place);
  // Answers every message held (their page was replaced) and forgets all.
  void clear();

  std::size_t held() const { return held_.size(); }

 private:
  using Key = std::pair<std::string, std::uint64_t>;
  std::map<Key, std::function<void()>> held_;
  std::set<Key> answered_early_;  // answered before their message came
};

}  // namespace korv::webview
