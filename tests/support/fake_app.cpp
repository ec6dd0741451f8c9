/*
 * Stands in for the running application in unit tests: it records emitted events and requests to
 * exit or restart, and hands out windows by label. One mutex guards the records and the window
 * map, so a test can read while other threads emit; the record getters return copies. Each emit
 * wakes the waiters in wait_for, which count again.
 */
#include "support/fake_app.hpp"

namespace korv::test {

FakeApp::FakeApp() : FakeApp(std::nullopt) {}

FakeApp::FakeApp(std::optional<std::filesystem::path> resource_dir) : resource_dir_(std::move(resource_dir)) {
  add_window("main");
}

void FakeApp::emit(std::string_view event, std::string payload_json) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  changed_.notify_all();
}

// The map keeps ownership: the pointer is good until remove_window takes that label out.
Window* FakeApp::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void FakeApp::exit(int code) {
  std::lock_guard lock(mutex_);
  exit_codes_.push_back(code);
}

void FakeApp::restart() {
  std::lock_guard lock(mutex_);
  ++restarts_;
}

FakeWindow& FakeApp::add_window(std::string label) {
  std::lock_guard lock(mutex_);
  auto& slot = windows_[label];
  // Adding a label again returns the window already there, so earlier pointers to it stay valid.
  if (!slot) slot = std::make_unique<FakeWindow>(label);
  return *slot;
}

void FakeApp::remove_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

std::vector<EmittedEvent> FakeApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> FakeApp::payloads(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e.payload);
  return out;
}

bool FakeApp::wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Events already recorded count too, so one emitted before the wait is not missed; clear_events
  // starts the count again from zero.
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& e : events_)
      if (e.name == name) ++n;
    return n >= count;
  });
}

void FakeApp::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::vector<int> FakeApp::exit_codes() const {
  std::lock_guard lock(mutex_);
  return exit_codes_;
}

int FakeApp::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

}  // namespace korv::test
