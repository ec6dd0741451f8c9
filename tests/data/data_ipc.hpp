#pragma once
// The data folder's commands behind the real command table and dispatcher,
// so arguments are read exactly as the frontend's calls are.
#include <string>

#include "support/ipc_harness.hpp"

namespace korv::data {
void register_commands(CommandTable&);
}

namespace korv::test {

class DataIpc : public IpcHarness {
 public:
  DataIpc() : IpcHarness({&data::register_commands}) {}
  // The answer's JSON text, or the error text.
  Result<std::string> call(const std::string& command, const std::string& payload = "{}") {
    return call_text(command, payload);
  }
};

}  // namespace korv::test
