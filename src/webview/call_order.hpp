#pragma once
// The page numbers its calls, and they come by two roads that WebKit does
// not order between them (a script message, or a POST for large data): a
// window's calls still reach the dispatcher in the order the page made them.
// A call that comes early waits for the ones before it; the page says so
// when a POST never left it, and a number that has not come within
// GAP_WAIT is given up, so a call lost on the way holds nothing for long.
// A new page (another page id) starts its own count. GTK thread only.
#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace korv::webview {

struct CallPlace {
  std::string page;        // the page's own random id
  std::uint64_t seq = 0;   // its calls' count, from 0
};

inline constexpr std::chrono::milliseconds GAP_WAIT{5000};

class CallOrder {
 public:
  CallOrder() = default;
  CallOrder(const CallOrder&) = delete;
  CallOrder& operator=(const CallOrder&) = delete;
  ~CallOrder();

  // Runs `run` once every call the page made before it has run (an empty
  // `run` is a number the page gave up: nothing runs in its place).
  void arrive(const CallPlace& place, std::function<void()> run);

 private:
  void run_due();
  void watch_gap();
  void give_up_gap();

  std::string page_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> early_;
  guint gap_timer_ = 0;
};

}  // namespace korv::webview
