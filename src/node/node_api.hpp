#pragma once
// The one road to the companion Node program.
//
//   auto out = node::run_node_api({"agent-list"});             // raw standard output
//   auto agents = node::call_data<std::vector<AgentRecord>>({"agent-list"});  // data-first
//   auto ok = node::call_ok({"delete-topic", project, topic});  // success-first
//
// Every argument follows the rule of node_args.hpp (a text that cannot travel
// inline goes whole through a private spill file, or the call fails before
// anything starts); `roads` names arguments that need more (Long, Secret) or
// are the caller's own file reference.
//
// run_node_api refuses work once shutdown has begun, hands the routed methods
// to the persistent workers (rpc_worker.hpp) and runs every other method as a
// one-shot child with the full child environment (node_environment.hpp). The
// call blocks its thread: asynchronous commands make it from the task pool.
//
// Unit tests of other subsystems answer Node calls without spawning:
//
//   node::ScopedNodeRunner fake([](const std::vector<std::string>& args) -> Result<std::string> {
//     return R"({"success":true,"data":[]})";
//   });
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "node/api_response.hpp"
#include "node/node_args.hpp"
#include "node/node_environment.hpp"

namespace korv::node {

// Runs one Node method: args[0] is the kebab-case method name, the rest its
// arguments in order. The answer is the child's standard output (or a
// worker's re-serialised result), normally one ApiResponse envelope.
Result<std::string> run_node_api(std::vector<std::string> args, const ArgRoads& roads = {});

// The credential-free sibling: inherited environment only, trimmed output.
// Its children are tracked and stopped at exit like every other Node child.
Result<std::string> run_node_api_without_provider_keys(std::vector<std::string> args, const ArgRoads& roads = {});

// run_node_api, then one of the three unwrapping conventions (api_response.hpp).
template <class T>
Result<T> call_data(std::vector<std::string> args, std::string_view parse_context = kParseResponse,
                    const ArgRoads& roads = {}) {
  auto out = run_node_api(std::move(args), roads);
  if (!out) return fail(std::move(out.error()));
  return unwrap_data<T>(*out, parse_context);
}
Status call_ok(std::vector<std::string> args, const ArgRoads& roads = {});
Result<Json> call_json(std::vector<std::string> args, std::string_view parse_context = kParseError,
                       const ArgRoads& roads = {});

// Ends idle workers and kills every tracked Node child (one-shot, credential
// free and busy workers alike) through its pidfd. Called by the exit paths
// after APP_EXITING is set; never fails. Registered with the exit clean-up as
// the NodeChildren step by register_commands.
void stop_node_api_children_for_exit();

// A replacement for every entry point of this header and of rpc_worker.hpp,
// for unit tests. The runner sees the argument list as the Node program would
// (spill markers in place of the texts that went through files, which exist
// while it runs).
using NodeRunner = std::function<Result<std::string>(const std::vector<std::string>& args)>;

class ScopedNodeRunner {
 public:
  explicit ScopedNodeRunner(NodeRunner runner);
  ~ScopedNodeRunner();
  ScopedNodeRunner(const ScopedNodeRunner&) = delete;
  ScopedNodeRunner& operator=(const ScopedNodeRunner&) = delete;

 private:
  std::shared_ptr<const NodeRunner> previous_;
};

// The installed replacement, if any (null when the real runners are in use).
std::shared_ptr<const NodeRunner> replaced_runner();

// KORV_BACKEND_TRACE equal to "1", read at every call.
bool backend_trace_enabled();

namespace testing {
// Replaces the 30-second limit of the bounded one-shot methods
// ("crm-businesses-list" and the other read-only start-up calls); nothing
// restores it.
void set_bounded_wait(std::chrono::milliseconds limit);
}  // namespace testing

}  // namespace korv::node
