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
// turn, and a POST whose place it kept, for QUIT_KEPT_WAIT at most: a page
// that kept a place and then never sent its POST holds the quit no longer.
// A call the page made just before may not have come by either road yet:
// the road out asks the page how many it has made (ask_page), takes
// whatever comes until it answers, and then waits for each call below its
// count (page_sent), by whichever road it comes. A page id never seen, while
// no new page has been committed in the window since the current page
// began, is not the window's page: its calls are refused and the window's
// page keeps its order. GTK thread only.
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
inline constexpr std::chrono::milliseconds QUIT_KEPT_WAIT{3000};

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
  // the calls after it wait for it, without a deadline. False when the place
  // is not of the window's page (a replaced page's, or an unknown id).
  bool keep(const CallPlace& place);

  // The window committed a new page: the next page id that comes is its.
  void load_committed() { new_page_due_ = true; }

  // The road out begins: what the page has sent by now is still taken.
  void begin_quit();
  // The page is asked how many calls it has made: until it answers, every
  // call that comes is taken, and the road out waits for the answer.
  void ask_page();
  // The page's answer: the calls of `page` numbered below `count` were sent
  // before the road out, whenever they come. A page other than the one
  // whose calls came so far is a new page whose first calls are on the way.
  // Numbers of it that have not come by either road within GAP_WAIT, with
  // nothing after them here, are given up, as a gap is.
  void page_sent(const std::string& page, std::uint64_t count);
  // The page gave no answer (none loaded, or it did not answer in time):
  // what has come by now stands for what it sent.
  void page_unanswered();
  // Whether the call of this place was sent before the road out began.
  bool sent_before_quit(const CallPlace& place) const;
  // A call sent before the road out has not run yet: a kept place still
  // waits for its POST (at most QUIT_KEPT_WAIT), a call waits its turn
  // (behind a gap, at most GAP_WAIT), a call the page counted has not come,
  // or the page's answer has not.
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
  void watch_count();
  void give_up_uncome();
  void give_up_kept_at_quit();
  // A timer of the main loop that calls `GiveUp` once, `wait` from now.
  template <void (CallOrder::*GiveUp)()>
  guint give_up_after(std::chrono::milliseconds wait);

  static constexpr std::size_t REPLACED_KEPT = 1024;  // ids remembered as replaced
  std::string page_;
  std::set<std::string> replaced_;
  std::deque<std::string> replaced_order_;  // oldest first, to forget beyond REPLACED_KEPT
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Waiting> early_;
  std::chrono::milliseconds gap_wait_;
  guint gap_timer_ = 0;
  guint quit_kept_timer_ = 0;
  bool new_page_due_ = false;  // a load was committed since page_ began
  int running_replaced_ = 0;  // a replaced page's calls are running
  bool quitting_ = false;
  std::string quit_page_;                // the page whose calls the road out takes
  std::set<std::uint64_t> before_quit_;  // the places early_ held when it began
  bool asking_ = false;                  // the page has not answered ask_page yet
  std::string counted_page_;             // the page that answered, and its count
  std::uint64_t counted_ = 0;
  guint count_timer_ = 0;  // gives up the counted numbers that never came
};

}  // namespace korv::webview
