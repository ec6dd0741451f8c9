/*
 * Tells whether an end-to-end test can run on this machine, and starts, through the page, a Node
 * child that is told to hang.
 */
#include "support/e2e_test.hpp"

#include <cstdlib>
#include <filesystem>

#include "support/wait_until.hpp"

namespace korv::test {

std::optional<std::string> e2e_unavailable(bool needs_session_bus) {
  if (!std::filesystem::exists(E2eApp::default_program())) return "korvane_e2e is not built";
  if (needs_session_bus && (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")))
    return "no display or session bus";
  if (!std::getenv("DISPLAY")) return "no display";
  return std::nullopt;
}

// The whole text must match, so a command that exists but fails is not taken for a missing one.
bool command_missing(const Result<Json>& r, const std::string& command) {
  return !r && r.error() == "Command " + command + " not found";
}

Result<int> start_hanging_node_child(E2eApp& app, NodeStandIn& node) {
  auto probe = app.invoke("invoke_api", {{"args", {"standin-probe"}}});
  if (command_missing(probe, "invoke_api")) return fail(std::string(kNoNodeSubsystem));
  if (!probe) return fail("standin-probe: {}", probe.error());
  node.script("standin-hang", {{"hang", true}});
  // The call is not awaited, since its child hangs: the script returns 1 at once, and the child's
  // record shows that it started.
  auto sent = app.eval("window.__KORV__.invoke('invoke_api', {args: ['standin-hang']}).catch(() => {}); return 1");
  if (!sent) return fail("standin-hang: {}", sent.error());
  if (!wait_until([&] { return !node.records_for("standin-hang").empty(); }))
    return fail("the hanging Node child left no record");
  return node.records_for("standin-hang").front()["pid"].get<int>();
}

}  // namespace korv::test
