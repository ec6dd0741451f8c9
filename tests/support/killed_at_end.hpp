#pragma once
// Children meant to outlive the program that started them (a Team workspace
// host keeps serving after the program exits, a trade or wallet-tool run is
// left to finish) are ended by no exit of the program. A test that starts
// one ends it with this owner, however the test ends (a failed ASSERT
// included):
//
//   test::KilledAtEnd hosts([&] { return node_pids(node, "workspace-pilot-host"); }, "workspace-pilot-host");
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace korv::test {

class KilledAtEnd {
 public:
  // `pids` is asked when the owner goes, so it names every process started
  // by then; each that still runs with `command_part` in its command line
  // is killed.
  KilledAtEnd(std::function<std::vector<int>()> pids, std::string command_part)
      : pids_(std::move(pids)), command_part_(std::move(command_part)) {}
  // Each is killed through a descriptor opened on it (so a reused pid is
  // never signalled), waited for, and reaped when it is a child of this
  // process.
  ~KilledAtEnd();
  KilledAtEnd(const KilledAtEnd&) = delete;
  KilledAtEnd& operator=(const KilledAtEnd&) = delete;

 private:
  std::function<std::vector<int>()> pids_;
  std::string command_part_;
};

}  // namespace korv::test
