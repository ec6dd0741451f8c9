#include "app/home_dir_command.hpp"

#include "app/utf8_text.hpp"
#include "core/files.hpp"

namespace korv::app {

std::string get_home_dir() {
  auto home = files::home_dir();
  return home ? utf8_lossy(home->native()) : std::string();
}

}  // namespace korv::app
