#pragma once
// The voice subsystem's console: status lines on standard output (most begin
// with a symbol), and the few logger messages on standard error.
#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace korv::voice {

template <class... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
  std::string line = fmt::format(f, std::forward<Args>(args)...);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

template <class... Args>
void log_info(fmt::format_string<Args...> f, Args&&... args) {
  std::string line = "[Voice] " + fmt::format(f, std::forward<Args>(args)...) + '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

template <class... Args>
void log_error(fmt::format_string<Args...> f, Args&&... args) {
  std::string line = "[Voice] error: " + fmt::format(f, std::forward<Args>(args)...) + '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace korv::voice
