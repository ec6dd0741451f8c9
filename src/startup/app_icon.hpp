#pragma once
// The window icon built into the program: a 512 by 512, 8-bit RGBA PNG.
#include <cstdint>
#include <vector>

namespace korv::startup {

const std::vector<std::uint8_t>& built_in_icon_png();

}  // namespace korv::startup
