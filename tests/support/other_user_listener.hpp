#pragma once
// A listener of another local user on a loopback address (127.0.0.1 unless
// told): a Python child run as
// "nobody" through setpriv (the tests run as root), which answers every
// request "404 Not Found", as any other program on a port we left would.
//
//   OtherUserListener squatter(port);
//   ...                                   // the calls under test, returned
//   EXPECT_EQ(squatter.received(), "");   // every byte any connection sent
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace korv::test {

// Why another user cannot be played here (not root, no setpriv or Python),
// or nothing when it can.
std::optional<std::string> other_user_unavailable();

class OtherUserListener {
 public:
  // Listens on the address and port (0: one the system picks) before
  // returning; fails the test when it cannot.
  explicit OtherUserListener(std::uint16_t port, const std::string& address = "127.0.0.1");
  // One that opens its socket on the port, waits `open_ms`, takes what came,
  // closes it, waits as long again and opens it again, over and over (one port the
  // system picks, kept): between a look at the port and a connection to it,
  // it may have come or gone. Connections it took stay open and are read.
  struct Flapping {
    int open_ms = 2;
  };
  explicit OtherUserListener(Flapping flapping);
  ~OtherUserListener();
  OtherUserListener(const OtherUserListener&) = delete;
  OtherUserListener& operator=(const OtherUserListener&) = delete;

  std::uint16_t port() const { return port_; }
  bool listening() const { return port_ != 0; }
  // Every byte that every connection has sent up to now, connections still
  // waiting to be accepted included: what a call that has returned sent is
  // all in.
  std::string received();
  // The number of connections made to it up to now.
  int connections();

 private:
  struct Report {
    int connections = 0;
    std::string received;
  };
  Report report();
  void start(const std::vector<std::string>& args);

  std::shared_ptr<process::Child> child_;
  std::unique_ptr<process::LineReader> lines_;
  std::uint16_t port_ = 0;
};

}  // namespace korv::test
