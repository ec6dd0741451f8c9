#pragma once
// One call through the real dispatcher, waited for: the JSON text of the
// value, or the error text ("Command … not found" when nothing takes it).
// dispatch_later sends it and answers the future of its answer.
// answered_on_the_calling_thread tells which calls never leave the calling
// thread.
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "dispatch/dispatcher.hpp"

namespace korv::test {

inline Result<std::string> dispatch_text_and_wait(dispatch::Dispatcher& dispatcher, const std::string& command,
                                                  std::string payload_text, Window* window = nullptr) {
  std::promise<Result<std::string>> answered;
  auto answer = answered.get_future();
  IpcCall call;
  call.command = command;
  call.payload = std::move(payload_text);
  call.window = window;
  call.answer = [&answered](Result<std::string> r) { answered.set_value(std::move(r)); };
  if (!dispatcher.dispatch(std::move(call))) return fail("Command {} not found", command);
  return answer.get();
}

inline Result<std::string> dispatch_and_wait(dispatch::Dispatcher& dispatcher, const std::string& command,
                                             const Json& payload = Json::object(), Window* window = nullptr) {
  return dispatch_text_and_wait(dispatcher, command, payload.dump(), window);
}

// Whether the dispatcher answers a call of `command` before dispatch()
// returns, that is on the calling thread (the window's, in the program). Its
// pool keeps what it is given and never runs it, so a body that waits on a
// child, a browser or the network is not run and the answer is "no"; a quick
// sync body is run and answered.
inline bool answered_on_the_calling_thread(const CommandTable& table, AppHandle& app, const std::string& command,
                                           const Json& payload = Json::object()) {
  struct HoldingPool : TaskPool {
    std::vector<std::function<void()>> held;
    void post(std::function<void()> task) override { held.push_back(std::move(task)); }
  } pool;
  dispatch::Dispatcher dispatcher(table, app, {.pool = &pool});
  bool answered = false;
  IpcCall call;
  call.command = command;
  call.payload = payload.dump();
  call.answer = [&answered](Result<std::string>) { answered = true; };
  return dispatcher.dispatch(std::move(call)) && answered;
}

inline std::future<Result<std::string>> dispatch_later(dispatch::Dispatcher& dispatcher, const std::string& command,
                                                      const Json& payload = Json::object()) {
  auto answered = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = answered->get_future();
  IpcCall call;
  call.command = command;
  call.payload = payload.dump();
  call.answer = [answered](Result<std::string> r) { answered->set_value(std::move(r)); };
  if (!dispatcher.dispatch(std::move(call))) answered->set_value(fail("Command {} not found", command));
  return answer;
}

}  // namespace korv::test
