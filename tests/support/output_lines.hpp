#pragma once
// The lines of one source in a program's output: threads of the program
// write to the same stream, so another source's line can land between two
// consecutive lines of the one under test.
//
//   auto mine = test::lines_starting_with(app.stderr_text(), "[native-dispatch] ");
#include <string>
#include <string_view>

namespace korv::test {

// Every complete line of `text` that begins with `prefix`, in order, each
// with its newline.
inline std::string lines_starting_with(std::string_view text, std::string_view prefix) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(at, end + 1 - at);
    if (line.starts_with(prefix)) out += line;
    at = end + 1;
  }
  return out;
}

}  // namespace korv::test
