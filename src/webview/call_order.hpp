#pragma once
// The page numbers its calls, and they come by two roads that WebKit does
// not order between them (a script message, or a POST for large data): a
// window's calls still reach the dispatcher in the order the page made them.
// A call that comes early waits for the ones before it. A call sent by a POST
// also sends a script message that keeps its place, so the calls after it
// wait for it however long its POST takes; the page gives the place up when
// the POST fails there. Only a number that never came at all, by either road,
// is given up after GAP_WAIT, so a message lost on the way holds nothing for
// long. A new page (another page id) starts its own count; the page it
// replaced is not taken back: what it left waiting runs first, in its order,
// before the new page's first call, without the places it kept (a POST it
// had not sent yet never comes, and the page that would give the place up
// is gone). Whatever comes later under a replaced page's id is refused, so
// it never runs after a call of the page that replaced it.
// Once the road out begins (begin_quit), the calls the page had sent by then
// are still taken, and the road out waits for them: those waiting their
// turn, and a POST whose place it kept. GTK thread only.
#include <glib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace korv::webview {

struct CallPlace {
  std::string page;        // the page's own random id
  std::uint64_t seq = 0;   // its calls' count, from 0
};

inline constexpr std::chrono::milliseconds GAP_WAIT{5000};

class CallOrder {
 public:
  // A test that does not prove GAP_WAIT itself gives a short one.
  explicit CallOrder(std::chrono::milliseconds gap_wait = GAP_WAIT) : gap_wait_(gap_wait) {}
  CallOrder(const CallOrder&) = delete;
  CallOrder& operator=(const CallOrder&) = delete;
  ~CallOrder();

  // Runs `run` once every call the page made before it has run or was given
  // up (an empty `run` is a number the page gave up: nothing runs in its
  // place); `refuse` instead when the call comes from a page that another
  // page has replaced.
  void arrive(const CallPlace& place, std::function<void()> run, std::function<void()> refuse = {});
  // The page's word that the call of this place is on its way by a POST:
  // the calls after it wait for it, without a deadline.
  void keep(const CallPlace& place);

  // The road out begins: what the page has sent by now is still taken.
  void begin_quit();
  // Whether the call of this place was sent before the road out began.
  bool sent_before_quit(const CallPlace& place) const;
  // A call sent before the road out has not run yet: a kept place still
  // waits for its POST, or a call waits its turn (behind a gap, at most
  // GAP_WAIT).
  bool awaits_sent_calls() const;

 private:
  struct Waiting {
    bool kept = false;  // only its place has come
    std::function<void()> run;
  };
  // Whether the place is of the page whose order is kept: a new page takes
  // over (what the page it replaced left runs first), a page it replaced
  // does not come back.
  bool of_current_page(const CallPlace& place);
  void run_due();
  void watch_gap();
  void give_up_gap();

  static constexpr std::size_t REPLACED_KEPT = 1024;  // ids remembered as replaced
  std::string page_;
  std::set<std::string> replaced_;
  std::deque<std::string> replaced_order_;  // oldest first, to forget beyond REPLACED_KEPT
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Waiting> early_;
  std::chrono::milliseconds gap_wait_;
  guint gap_timer_ = 0;
  int running_replaced_ = 0;  // a replaced page's calls are running
  bool quitting_ = false;
  std::string quit_page_;                // the page whose calls the road out takes
  std::set<std::uint64_t> before_quit_;  // the places early_ held when it began
};

}  // namespace korv::webview
