#pragma once
// A recording AppHandle for unit tests: events are kept in order, windows are
// plain labelled stand-ins, exit and restart requests are counted.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"

namespace korv::test {

class FakeWindow : public Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }

 private:
  std::string label_;
};

struct EmittedEvent {
  std::string name;
  std::string payload;  // JSON text as emitted
};

class FakeApp : public AppHandle {
 public:
  FakeApp();
  explicit FakeApp(std::optional<std::filesystem::path> resource_dir);

  void emit(std::string_view event, std::string payload_json) override;
  std::optional<std::filesystem::path> resource_dir() const override { return resource_dir_; }
  Window* window(std::string_view label) override;
  void exit(int code) override;
  void restart() override;

  // Adds a window that window(label) then finds ("main" exists from the start).
  FakeWindow& add_window(std::string label);
  void remove_window(std::string_view label);
  void set_resource_dir(std::optional<std::filesystem::path> dir) { resource_dir_ = std::move(dir); }

  std::vector<EmittedEvent> events() const;
  // Payloads of the events with this name, in emission order.
  std::vector<std::string> payloads(std::string_view name) const;
  // Waits until at least `count` events with this name were emitted.
  bool wait_for(std::string_view name, std::size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void clear_events();

  std::vector<int> exit_codes() const;
  int restarts() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<EmittedEvent> events_;
  std::map<std::string, std::unique_ptr<FakeWindow>, std::less<>> windows_;
  std::optional<std::filesystem::path> resource_dir_;
  std::vector<int> exit_codes_;
  int restarts_ = 0;
};

}  // namespace korv::test
