#pragma once
// The data folder's commands behind the real command table and dispatcher,
// so arguments are read exactly as the frontend's calls are.
#include <future>
#include <string>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "support/fake_app.hpp"

namespace korv::data {
void register_commands(CommandTable&);
}

namespace korv::test {

class DataIpc {
 public:
  DataIpc() { data::register_commands(table_); }

  const CommandTable& table() const { return table_; }

  // The answer's JSON text, or the error text.
  Result<std::string> call(const std::string& command, const std::string& payload = "{}") {
    std::promise<Result<std::string>> answered;
    auto answer = answered.get_future();
    IpcCall call;
    call.command = command;
    call.payload = payload;
    call.answer = [&answered](Result<std::string> r) { answered.set_value(std::move(r)); };
    if (!dispatcher_.dispatch(std::move(call))) return fail("Command {} not found", command);
    return answer.get();
  }

 private:
  FakeApp app_;
  CommandTable table_;
  app::Dispatcher dispatcher_{table_, app_};
};

}  // namespace korv::test
