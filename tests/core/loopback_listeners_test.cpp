// Who holds a loopback port: listeners of this process (ours) beside
// listeners of another local user ("nobody"), on the two loopback addresses
// of one port. A client may reach either address, so the port counts as ours
// only when every listener on it is ours.
#include "core/loopback_listeners.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/process/unique_fd.hpp"
#include "support/other_user_listener.hpp"

namespace korv::test {
namespace {

// A listener of ours on the address and port (0: one the system picks); an
// invalid descriptor when it cannot bind.
process::UniqueFd listen_on(const std::string& address, std::uint16_t& port) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  const bool v6 = address.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    size = sizeof *a;
  }
  process::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto* addr = reinterpret_cast<sockaddr*>(&storage);
  if (!fd || ::bind(fd.get(), addr, size) != 0 || ::listen(fd.get(), 8) != 0 ||
      ::getsockname(fd.get(), addr, &size) != 0)
    return {};
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                  : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return fd;
}

struct Holder {
  bool ours;
  const char* address;
};

TEST(LoopbackPortOwner, ThePortIsOursOnlyWhenEveryListenerOnItIsOurs) {
  if (auto why = other_user_unavailable()) GTEST_SKIP() << *why;
  const struct {
    const char* name;
    std::vector<Holder> holders;  // bound in this order, the first on a port of the system's choice
    bool ours;
  } cases[] = {
      {"ours on 127.0.0.1", {{true, "127.0.0.1"}}, true},
      {"ours on ::1", {{true, "::1"}}, true},
      {"ours on both addresses", {{true, "127.0.0.1"}, {true, "::1"}}, true},
      {"theirs on 127.0.0.1", {{false, "127.0.0.1"}}, false},
      {"theirs on 127.0.0.1 beside ours on ::1", {{true, "::1"}, {false, "127.0.0.1"}}, false},
      {"theirs on ::1 beside ours on 127.0.0.1", {{true, "127.0.0.1"}, {false, "::1"}}, false},
      {"theirs first on ::1, ours then on 127.0.0.1", {{false, "::1"}, {true, "127.0.0.1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = 0;
    std::vector<process::UniqueFd> ours;
    std::vector<std::unique_ptr<OtherUserListener>> theirs;
    for (const auto& h : c.holders) {
      if (h.ours) {
        ours.push_back(listen_on(h.address, port));
        ASSERT_TRUE(ours.back()) << "cannot listen on " << h.address << " port " << port;
      } else {
        theirs.push_back(std::make_unique<OtherUserListener>(port, h.address));
        ASSERT_TRUE(theirs.back()->listening());
        port = theirs.back()->port();
      }
    }
    EXPECT_EQ(net::loopback_listeners(port).size(), c.holders.size());
    EXPECT_EQ(net::loopback_port_held_by(::geteuid(), port), c.ours);
  }
}

TEST(LoopbackPortOwner, APortNobodyListensOnIsNotOurs) {
  std::uint16_t port = 0;
  process::UniqueFd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  // Bound but not listening: the port stays free of listeners while the test runs.
  ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr*>(&addr), size), 0);
  ASSERT_EQ(::getsockname(bound.get(), reinterpret_cast<sockaddr*>(&addr), &size), 0);
  port = ntohs(addr.sin_port);
  EXPECT_TRUE(net::loopback_listeners(port).empty());
  EXPECT_FALSE(net::loopback_port_held_by(::geteuid(), port));
}

}  // namespace
}  // namespace korv::test
