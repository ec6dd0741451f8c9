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
// except the calls behind a place it kept, which still wait for that POST
// (at most RETIRED_WAIT: the page that would give the place up is gone, and
// a POST it had not sent yet never comes);
// anything else that comes later under its id runs at once, costing the new
// page nothing. GTK thread only.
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
inline constexpr std::chrono::milliseconds RETIRED_WAIT{30000};

class CallOrder {
 public:
  CallOrder() = default;
  CallOrder(const CallOrder&) = delete;
  CallOrder& operator=(const CallOrder&) = delete;
  ~CallOrder();

  // Runs `run` once every call the page made before it has run or was given
  // up (an empty `run` is a number the page gave up: nothing runs in its
  // place).
  void arrive(const CallPlace& place, std::function<void()> run);
  // The page's word that the call of this place is on its way by a POST:
  // the calls after it wait for it, without a deadline.
  void keep(const CallPlace& place);

 private:
  struct Waiting {
    bool kept = false;  // only its place has come
    std::function<void()> run;
  };
  // Whether the place is of the page whose order is kept: a new page takes
  // over, a page it replaced does not come back.
  bool of_current_page(const CallPlace& place);
  void run_due();
  void watch_gap();
  void give_up_gap();
  // A replaced page's calls left behind a place it kept.
  struct Retiring {
    std::map<std::uint64_t, Waiting> early;
    guint timer = 0;
  };
  void retire(std::string page, std::map<std::uint64_t, Waiting> left);
  // Runs a retiring page's calls up to its next kept place (all of them
  // when `all`), and lets the page go once none is left.
  void run_retiring(const std::string& page, bool all);

  static constexpr std::size_t REPLACED_KEPT = 1024;  // ids remembered as replaced
  std::string page_;
  std::set<std::string> replaced_;
  std::deque<std::string> replaced_order_;  // oldest first, to forget beyond REPLACED_KEPT
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Waiting> early_;
  guint gap_timer_ = 0;
  std::map<std::string, Retiring> retiring_;
};

}  // namespace korv::webview
