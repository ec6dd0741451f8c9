#pragma once
// The workspace file commands behind the real command table and dispatcher,
// so arguments are read exactly as the frontend's calls are.
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "support/fake_app.hpp"

namespace korv::file_browser {
void register_commands(CommandTable&);
}

namespace korv::test {

class FilesIpc {
 public:
  FilesIpc() { file_browser::register_commands(table_); }

  // The answer's JSON text, or the error text.
  Result<std::string> call(const std::string& command, const nlohmann::json& args) {
    std::promise<Result<std::string>> answered;
    auto answer = answered.get_future();
    IpcCall call;
    call.command = command;
    call.payload = args.dump();
    call.answer = [&answered](Result<std::string> r) { answered.set_value(std::move(r)); };
    if (!dispatcher_.dispatch(std::move(call))) return fail("Command {} not found", command);
    return answer.get();
  }
  // Dispatched before it returns; the answer, parsed as value() does, once it comes.
  std::future<nlohmann::json> send(const std::string& command, const nlohmann::json& args) {
    auto answered = std::make_shared<std::promise<nlohmann::json>>();
    auto answer = answered->get_future();
    IpcCall call;
    call.command = command;
    call.payload = args.dump();
    call.answer = [answered](Result<std::string> r) {
      answered->set_value(r ? nlohmann::json::parse(*r) : nlohmann::json("error: " + r.error()));
    };
    if (!dispatcher_.dispatch(std::move(call))) answered->set_value("error: Command " + command + " not found");
    return answer;
  }
  // The answer parsed; the error text as a JSON string prefixed "error: ".
  nlohmann::json value(const std::string& command, const nlohmann::json& args) {
    auto r = call(command, args);
    if (!r) return "error: " + r.error();
    return nlohmann::json::parse(*r);
  }

 private:
  FakeApp app_;
  CommandTable table_;
  dispatch::Dispatcher dispatcher_{table_, app_};
};

}  // namespace korv::test
