#pragma once
// The largest answers of one window, kept under their random names until the
// page fetches them (ipc_reply.cpp). The page fetches an answer as soon as it
// is told its name, so an answer is let go only when no page will fetch it:
// its page was replaced (clear(), at the next page's commit), or it was told
// KEPT_UNFETCHED_FOR ago and still not fetched (a hung page), with a line on
// standard error; the fetch of an answer let go finds nothing, and its call
// fails as one whose answer was lost. An answer being fetched has been taken
// out already. How many large answers wait here at once is held within a
// budget by AnswerRoom, which holds back the calls that would build more.
// GTK thread only.
#include <glib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <string>

namespace korv::webview {

inline constexpr std::chrono::seconds KEPT_UNFETCHED_FOR{60};

class KeptAnswers {
 public:
  using Clock = std::chrono::steady_clock;

  KeptAnswers() = default;
  KeptAnswers(const KeptAnswers&) = delete;
  KeptAnswers& operator=(const KeptAnswers&) = delete;
  ~KeptAnswers();

  // Keeps `text` under `name` (the answer of `command`, for the line), told
  // to the page now.
  void keep(std::string name, std::string text, const std::string& command);
  // The answer kept under `name`, taken out to be sent to the page; empty
  // when there is none. Its bytes count as on their way (on_way()) until
  // arrived() says WebKit has let go of them.
  std::string take(const std::string& name);
  void arrived(std::size_t bytes);
  void clear();
  // Lets go of the answers told before `now - KEPT_UNFETCHED_FOR`; the
  // store's own timer does this as time passes.
  void let_go_unfetched(Clock::time_point now);

  std::size_t count() const { return by_name_.size(); }
  std::size_t bytes() const { return bytes_; }
  std::size_t on_way() const { return on_way_; }
  // Called whenever answers leave the store (fetched or let go).
  std::function<void()> on_room;

 private:
  struct Kept {
    std::string name, text, command;
    Clock::time_point told;
  };
  void watch_age();
  void tell_room() {
    if (on_room) on_room();
  }

  std::list<Kept> oldest_first_;
  std::map<std::string, std::list<Kept>::iterator> by_name_;
  std::size_t bytes_ = 0;
  std::size_t on_way_ = 0;
  guint age_timer_ = 0;
};

}  // namespace korv::webview
