/*
 * Checks that the user behind the peer of an accepted loopback connection is named correctly,
 * whether the answer comes from the exact lookup or from reading the tables. The test makes four
 * connections to one IPv4 listener: from a child running as another user, from this process twice,
 * and from a client that resets its end. Each client has connected and been accepted before the
 * next one starts, so the order alone tells which accepted descriptor belongs to which client. The
 * address pairs noted at accept time then go to two LoopbackPeerUids objects, which must give the
 * same answers.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "core/loopback_listeners.hpp"
#include "core/process.hpp"
#include "support/loopback_port.hpp"
#include "support/other_user_listener.hpp"
#include "support/wait_until.hpp"

namespace korv::test {
namespace {

// Another user connects to the port and holds the connection until its
// standard input ends.
constexpr const char* kOtherUserClient = R"(
use strict; use Socket;
$| = 1;
socket(my $s, PF_INET, SOCK_STREAM, 0) or die "socket: $!";
connect($s, pack_sockaddr_in($ARGV[0], inet_aton("127.0.0.1"))) or die "connect: $!";
print "connected\n";
my $end = <STDIN>;
)";

// An fd of -1 means that nothing was accepted; otherwise the test closes it.
struct Accepted {
  int fd = -1;
  net::AcceptedConnection ends;
};

// The poll bounds the wait, so a client that never arrives gives fd -1 instead of blocking in
// accept4 for good.
Accepted accept_one(int listener) {
  Accepted a;
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(kBusyMachineWait.count())) != 1) return a;
  socklen_t size = sizeof a.ends.peer;
  a.fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&a.ends.peer), &size, SOCK_CLOEXEC);
  // accept4 has overwritten size with the length of the peer's address, so it is set again for the
  // other end.
  size = sizeof a.ends.ours;
  if (a.fd >= 0) (void)::getsockname(a.fd, reinterpret_cast<sockaddr*>(&a.ends.ours), &size);
  return a;
}

// A dual-stack socket reaches the IPv4 listener as ::ffff:127.0.0.1.
int connect_mapped(std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
  ::close(fd);
  return -1;
}

TEST(LoopbackPeerUids, NamesTheUserOfEachPeerSocket) {
  if (auto why = other_user_unavailable()) GTEST_SKIP() << *why;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  // Binding to port 0 let the system choose; from here on `at` holds the real port, which the
  // exact lookup below needs too.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const std::uint16_t port = ntohs(at.sin_port);

  // The piped standard input keeps perl blocked in its read, and so its socket open, until
  // close_stdin below.
  auto spawned = process::spawn({.program = "setpriv",
                                 .args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "perl", "-e",
                                          kOtherUserClient, std::to_string(port)},
                                 .stdin_mode = process::Stdio::Pipe,
                                 .stderr_mode = process::Stdio::Inherit});
  ASSERT_TRUE(spawned) << spawned.error();
  auto other = *spawned;
  process::LineReader lines(other->take_stdout());
  auto said = lines.next_line();
  ASSERT_TRUE(said && *said && **said == "connected") << "the other user did not connect";
  const Accepted theirs = accept_one(listener);

  const int plain = connect_loopback(port);
  const Accepted plain_in = accept_one(listener);
  const int mapped = connect_mapped(port);
  const Accepted mapped_in = accept_one(listener);
  // A peer that has reset its end leaves no socket to name.
  const int reset = connect_loopback(port);
  const Accepted reset_in = accept_one(listener);
  ASSERT_GE(plain, 0);
  ASSERT_GE(mapped, 0);
  ASSERT_GE(reset, 0);
  // Lingering for zero seconds makes close send a reset, so the client's socket vanishes at once
  // instead of passing through TIME_WAIT.
  const linger abort_now{1, 0};
  ASSERT_EQ(::setsockopt(reset, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now), 0);
  ::close(reset);
  // The accepted end turns readable once the reset has arrived; looking it up earlier could still
  // find the peer.
  ASSERT_TRUE(wait_until([&] {
    pollfd p{reset_in.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }));

  for (const auto* a : {&theirs, &plain_in, &mapped_in, &reset_in}) ASSERT_GE(a->fd, 0);
  // The reset peer stands third, not last, so its missing answer must keep its place and not shift
  // the one after it.
  const std::vector<net::AcceptedConnection> ends = {theirs.ends, plain_in.ends, reset_in.ends, mapped_in.ends};
  const std::vector<std::optional<uid_t>> expected = {65534, ::geteuid(), std::nullopt, ::geteuid()};
  // The diagnostics, tried on our listener, answer; where they cannot be
  // tried (no listener of ours there) the tables are read, twice through the
  // same descriptors, each reading from the top.
  net::LoopbackPeerUids exact(at);
  ASSERT_TRUE(exact.exact());
  EXPECT_EQ(exact(ends), expected);
  sockaddr_in nowhere = at;
  nowhere.sin_port = htons(free_loopback_port());
  net::LoopbackPeerUids tables(nowhere);
  ASSERT_FALSE(tables.exact());
  ASSERT_FALSE(tables.unusable());
  for (int reading = 0; reading < 2; ++reading) EXPECT_EQ(tables(ends), expected) << "reading " << reading;

  // End of input lets perl leave its read and exit with 0; without it the wait would not return.
  other->close_stdin();
  auto ended = other->wait();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_TRUE(ended->success()) << ended->describe();
  for (int fd : {plain, mapped, theirs.fd, plain_in.fd, mapped_in.fd, reset_in.fd, listener}) ::close(fd);
}

}  // namespace
}  // namespace korv::test
