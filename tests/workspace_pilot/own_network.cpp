// Every test of this program runs in a network of the program's own: the
// e-mail tests' mail servers bind 465, 587 and 993, which a mail server of
// the machine or another run of the suite may hold.
#include "own_network.hpp"

#include "support/own_network.hpp"

namespace korv::test {

const std::string& own_network_error() {
  static const std::string error = enter_own_network();
  return error;
}

namespace {
// Before main, while the program has one thread.
const bool entered = (own_network_error(), true);
}  // namespace

}  // namespace korv::test
