#pragma once
// The options that run a script through /bin/sh, for the process tests.
#include <string>
#include <utility>

#include "core/process.hpp"

namespace korv::test {

inline process::SpawnOptions shell(std::string script) {
  return {.program = "/bin/sh", .args = {"-c", std::move(script)}};
}

}  // namespace korv::test
