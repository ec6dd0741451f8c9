#pragma once
#include <cstdint>

namespace korv::test {

// A loopback TCP port nobody listens on, picked by the system and kept bound
// (never listening) by this process until it ends: no other program's port-0
// bind or outgoing connection can take it between now and the moment a
// listener binds it. A listener that sets SO_REUSEADDR (Node's servers do, and
// the test servers) binds it all the same.
std::uint16_t free_loopback_port();

// Whether something accepts connections on 127.0.0.1:port.
bool loopback_port_listening(std::uint16_t port);

// A new socket connected to 127.0.0.1:port (close-on-exec), or -1.
int connect_loopback(std::uint16_t port);

}  // namespace korv::test
