#pragma once
// `get_home_dir`: the home folder for the frontend's display and path building.
#include <string>

namespace korv::dispatch {

// The home folder as text (invalid UTF-8 bytes become U+FFFD), or "" when
// there is none. Never fails.
std::string get_home_dir();

}  // namespace korv::dispatch
