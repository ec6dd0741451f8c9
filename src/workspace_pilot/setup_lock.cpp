#include "workspace_pilot/setup_lock.hpp"

namespace korv::workspace_pilot {

PoisonableMutex& setup_mutex() {
  static PoisonableMutex m("Setup is busy");
  return m;
}

PoisonableMutex& renewal_mutex() {
  static PoisonableMutex m("Connection renewal is busy");
  return m;
}

}  // namespace korv::workspace_pilot
