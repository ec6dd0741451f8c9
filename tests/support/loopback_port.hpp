#pragma once
#include <cstdint>

namespace korv::test {

// A loopback TCP port nobody listens on, picked by the system.
std::uint16_t free_loopback_port();

// Whether something accepts connections on 127.0.0.1:port.
bool loopback_port_listening(std::uint16_t port);

}  // namespace korv::test
