#pragma once
// The system's description of an errno value ("No such file or directory").
#include <cstring>
#include <string>

namespace korv {

inline std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be buf.
  return ::strerror_r(err, buf, sizeof buf);
}

}  // namespace korv
