#include <unistd.h>

#include <cstdlib>
#include <string>

#include "targets.hpp"

namespace korv::fuzz {

void check(bool holds, std::string_view what) {
  if (holds) return;
  const std::string line = "fuzz property broken: " + std::string(what) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace korv::fuzz
