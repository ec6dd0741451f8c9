#pragma once
// The scheduler's and Auto Ops' commands behind the real dispatcher, with the
// stand-in Node program as RESOURCE_DIR and a HOME of this test program's own
// (set before any thread starts).
#include <gtest/gtest.h>

#include <filesystem>

#include "support/ipc_harness.hpp"
#include "support/node_stand_in/node_stand_in.hpp"

namespace korv::test {

const std::filesystem::path& scheduling_test_home();

class SchedulingIpc : public IpcHarness {
 public:
  SchedulingIpc();
};

}  // namespace korv::test
