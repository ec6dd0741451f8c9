#pragma once
#include <string>

namespace korv::test {

// "" when this program runs in a network of its own (own_network.cpp), else
// why not.
const std::string& own_network_error();

}  // namespace korv::test
