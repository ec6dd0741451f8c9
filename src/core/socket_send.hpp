#pragma once
// Sends the whole of `bytes` on a connected socket, never raising SIGPIPE:
// false once the peer has gone or a send failed (its time-out included),
// with what was not sent dropped.
#include <string_view>

namespace korv {

bool send_all(int fd, std::string_view bytes);

}  // namespace korv
