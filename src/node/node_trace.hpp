#pragma once
// Lines on standard error, each written whole with one call so that lines of
// concurrent calls never interleave.
#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace korv::node {

template <class... Args>
void stderr_line(fmt::format_string<Args...> f, Args&&... args) {
  std::string line = fmt::format(f, std::forward<Args>(args)...);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace korv::node
