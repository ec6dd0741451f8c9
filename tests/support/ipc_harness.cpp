#include "support/ipc_harness.hpp"

#include <utility>

#include "support/dispatch_call.hpp"

namespace korv::test {
namespace {

CommandTable build(std::initializer_list<IpcHarness::Register> registers) {
  CommandTable t;
  for (auto r : registers) r(t);
  return t;
}

}  // namespace

IpcHarness::IpcHarness(std::initializer_list<Register> registers, std::optional<std::filesystem::path> resource_dir)
    : IpcHarness(build(registers), std::move(resource_dir)) {}

IpcHarness::IpcHarness(CommandTable table, std::optional<std::filesystem::path> resource_dir)
    : owned_app_(std::make_unique<FakeApp>(std::move(resource_dir))),
      app_(*owned_app_),
      table_(std::move(table)),
      dispatcher_(table_, app_) {}

IpcHarness::IpcHarness(FakeApp& app, std::initializer_list<Register> registers)
    : app_(app), table_(build(registers)), dispatcher_(table_, app_) {}

namespace {
// The arguments as the page sends them: a table's `{}` makes a null Json,
// which stands for a call without arguments, an empty object. A test that
// sends another payload's text uses call_text.
std::string arguments_text(const Json& args) { return args.is_null() ? "{}" : args.dump(); }
}  // namespace

Result<std::string> IpcHarness::call(const std::string& command, const Json& args) {
  return call_text(command, arguments_text(args));
}

Result<std::string> IpcHarness::call_text(const std::string& command, std::string payload) {
  return dispatch_text_and_wait(dispatcher_, command, std::move(payload), app_.window("main"));
}

Result<std::string> IpcHarness::call_from(const std::string& window, const std::string& command, const Json& args) {
  Window* from = app_.window(window);
  if (!from) from = &app_.add_window(window);
  return dispatch_text_and_wait(dispatcher_, command, arguments_text(args), from);
}

std::string outcome(const Result<std::string>& r) { return r ? *r : "ERR:" + r.error(); }

}  // namespace korv::test
