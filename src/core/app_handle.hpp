#pragma once
// What command bodies and background threads may ask of the running
// application. The webview layer implements it; tests use a recording fake.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "core/child_webview.hpp"
#include "core/result.hpp"

namespace korv {

// A webview window as command bodies see it.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Places a new webview inside this window; fails when the label is taken.
  virtual Result<std::shared_ptr<ChildWebview>> add_child_webview(ChildWebviewOptions options) {
    return fail("window {} cannot hold webviews", label());
  }
};

// States that the application owns for the whole run and hands to commands
// (the terminal, the voice recognizer, the heartbeat). A type is managed once.
class ManagedStates {
 public:
  template <class S>
  void manage(std::shared_ptr<S> state) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = states_.emplace(std::type_index(typeid(S)), std::move(state));
    if (!inserted) throw std::logic_error(std::string("state for type '") + typeid(S).name() + "' is already being managed");
  }
  template <class S>
  S& get() {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(S)));
    if (it == states_.end()) throw std::logic_error(std::string("state not managed: ") + typeid(S).name());
    return *static_cast<S*>(it->second.get());
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends a named event with a JSON payload (its text) to every webview that
  // listens. Callable from any thread.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // The resource folder, when the application knows it.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
  // A window by its label, or null.
  virtual Window* window(std::string_view label) = 0;
  // Ends the event loop with this exit code (the exit requested run event follows).
  virtual void exit(int code) = 0;
  // Restarts the program: resources are cleared, then the process is replaced.
  virtual void restart() = 0;
  // A webview placed inside a window (add_child_webview), by its label, or null.
  virtual std::shared_ptr<ChildWebview> child_webview(std::string_view label) { return nullptr; }

  ManagedStates& states() { return states_; }

 private:
  ManagedStates states_;
};

// Marks a type as a managed state so that command bodies can take it as a
// parameter (`VoiceState&`); specialise next to the type.
template <class S>
struct is_managed_state : std::false_type {};

}  // namespace korv
