#pragma once
// Collects both output streams of a started child together (neither can
// stall it) and reaps it; no time limit.
#include <memory>
#include <string>

#include "core/process.hpp"
#include "core/result.hpp"

namespace korv::node {

struct CollectedOutput {
  process::ExitStatus status;
  std::string out;
  std::string err;
};

Result<CollectedOutput> collect_and_wait(const std::shared_ptr<process::Child>& child);

}  // namespace korv::node
