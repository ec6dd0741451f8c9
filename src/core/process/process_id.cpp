/*
 * Turns text into a process id only when its whole length is a number pid_t can hold.
 */
#include "core/process/process_id.hpp"

#include <charconv>

namespace korv::process {

bool is_decimal(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<pid_t> parse_process_id(std::string_view digits) {
  // is_decimal comes first, since front() needs a non-empty view.
  if (!is_decimal(digits) || digits.front() == '0') return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

}  // namespace korv::process
