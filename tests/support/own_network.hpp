#pragma once
// A network of the program's own, with its loopback up: the ports its tests
// bind there are free whatever else runs on the machine (a mail server, a
// local model engine, another run of the suite), and nothing outside
// reaches them. The test programs named in tests/CMakeLists.txt link the
// anchor below and run whole in one.
#include <string>

namespace korv::test {

// Moves the calling thread into a new network namespace and brings its
// loopback up: "" once there, else why it stayed in the machine's network.
// Threads and children started afterwards share it, so it is called during
// static initialisation, while the program has one thread.
std::string enter_own_network();

// The program's outcome of enter_own_network(), made at its first call.
const std::string& own_network_error();

}  // namespace korv::test

extern "C" int korv_test_own_network_anchor;
