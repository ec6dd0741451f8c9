#pragma once
// A network of the program's own, with its loopback up: the ports its tests
// bind there are free whatever else runs on the machine (a mail server,
// another suite), and nothing outside reaches them.
#include <string>

namespace korv::test {

// Moves the calling thread into a new network namespace and brings its
// loopback up: "" once there, else why it stayed in the machine's network.
// Threads and children started afterwards share it, so a program calls it
// during static initialisation, while it has one thread (the threads the
// process library starts its children from included).
std::string enter_own_network();

}  // namespace korv::test
