#pragma once
// A process id that its owner wrote into a file's name (a spilled argument, a
// staged credential), read back by whoever judges whether the owner still
// runs.
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace korv::process {

// A process id in decimal (no sign, no leading zero, above zero); nothing
// otherwise.
std::optional<pid_t> parse_process_id(std::string_view digits);
// Only decimal digits, at least one.
bool is_decimal(std::string_view text);

}  // namespace korv::process
