#pragma once
// The cloudflared child that publishes the bridge's port, its public URL
// (in memory and in ".korv/tunnel-url.txt" below USERPROFILE where that is
// an absolute folder, else in the data folder), and the watchdog that keeps it up while auto start is on.
//
// At most one child is recorded, in TUNNEL_CHILD; starts are serialised and
// a recorded child that has died is cleared and replaced. The tunnel runs
// only while our own bridge child serves the port it publishes: the bridge's
// stop or death stops it, and its status and every watchdog pass check it. The child's two
// output streams are drained until it ends (a reader that stopped would
// stall cloudflared once its pipe filled); the first address on a tunnel
// domain becomes TUNNEL_URL.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::tunnel {

Result<Json> tunnel_start();
Json tunnel_status();
Status tunnel_stop();
void stop_tunnel_child_for_exit();
// Stops the child as the exit stop does, leaving auto start as it is: the
// bridge it publishes stopped or died, and its port may be anyone's now. The
// watchdog starts the tunnel again once our bridge serves the port.
void stop_tunnel_for_gone_bridge();
void start_tunnel_watchdog();

// The URL file; empty when there is neither USERPROFILE nor a home folder.
std::filesystem::path tunnel_url_file();
void persist_tunnel_url(const std::string& url);
void clear_tunnel_url_file();

// The address in one output line: from the first "https://" to the next
// white space, when it names a quick or named tunnel domain.
std::optional<std::string> tunnel_address_in(std::string_view line);

// The captured output of one child: emptied before a line is added once it
// holds more than 8000 bytes.
class CapturedOutput {
 public:
  void add_line(std::string_view line);
  // The last n lines, oldest first, joined with " | ".
  std::string tail(std::size_t n) const;
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

namespace testing {
// Multiplies every pause of the start loop and the watchdog (1.0: real time).
void set_time_scale(double scale);
// Runs on the watchdog's thread once it has decided to start a tunnel, before
// the start; set before the watchdog starts.
void set_watchdog_decided_hook(std::function<void()> hook);
// Whether a watchdog thread has not ended yet (it ends once the exit gate is
// closed).
bool watchdog_running();
}  // namespace testing

}  // namespace korv::tunnel
