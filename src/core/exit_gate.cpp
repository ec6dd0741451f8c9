#include "core/exit_gate.hpp"

namespace korv {

std::atomic<bool> APP_EXITING{false};

namespace exit_gate {
namespace {
std::atomic<bool> road_out{false};
}  // namespace

void begin_road_out() { road_out.store(true); }
bool road_out_begun() { return road_out.load(); }

std::mutex& mutex() {
  static std::mutex* gate = new std::mutex();  // never destroyed: used until the very end
  return *gate;
}

bool begin_exit() {
  auto held = lock();
  return !APP_EXITING.exchange(true);
}

namespace testing {
void reopen() {
  auto held = lock();
  APP_EXITING.store(false);
}
}  // namespace testing

}  // namespace exit_gate
}  // namespace korv
