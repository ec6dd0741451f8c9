/*
 * Converts the home folder's path bytes to valid UTF-8, an absent folder to empty text.
 */
#include "dispatch/home_dir_command.hpp"

#include "core/files.hpp"
#include "core/utf8_text.hpp"

namespace korv::dispatch {

std::string get_home_dir() {
  auto home = files::home_dir();
  return home ? utf8::utf8_lossy(home->native()) : std::string();
}

}  // namespace korv::dispatch
