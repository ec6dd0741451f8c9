// The persistent worker against a one-shot child of the same method, and
// against the floor: a bare line echo over pipes with node.
//
//   korv_bench --benchmark_filter=Node
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include "core/process.hpp"
#include "node/node_api.hpp"
#include "node/one_shot.hpp"
#include "node/rpc_wait.hpp"
#include "node/rpc_worker.hpp"
#include "support/node_stand_in/node_stand_in.hpp"

namespace {

using korv::node::rpc_wait::Lines;
namespace process = korv::process;

korv::test::NodeStandIn& stand_in() {
  static korv::test::NodeStandIn& node = [&]() -> korv::test::NodeStandIn& {
    // Nothing but the method's own work in the stand-in: no records, and the
    // script is read once instead of checked at every request.
    ::setenv("STANDIN_SCRIPT_ONCE", "1", 1);
    auto& shared = korv::test::NodeStandIn::shared();
    shared.set_script({{"record", false}});
    return shared;
  }();
  return node;
}

void NodeWorkerRoundTrip(benchmark::State& state) {
  stand_in();
  if (!korv::node::run_node_api({"agent-list"})) state.SkipWithError("worker did not start");
  for (auto _ : state) {
    auto out = korv::node::run_node_api({"agent-list"});
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(NodeWorkerRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void NodeOneShotCall(benchmark::State& state) {
  stand_in();
  for (auto _ : state) {
    auto out = korv::node::run_one_shot({"agent-list"});
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(NodeOneShotCall)->Unit(benchmark::kMillisecond)->Iterations(20);

// The same request line, echoed by a node script that does nothing else.
void NodeBareLineEcho(benchmark::State& state) {
  auto& node = stand_in();
  process::SpawnOptions options;
  options.program = node.runtime().string();
  options.args = {(node.resource_dir() / "line_echo.js").string()};
  options.stdin_mode = process::Stdio::Pipe;
  options.stderr_mode = process::Stdio::Null;
  auto child = process::spawn(options);
  if (!child) {
    state.SkipWithError(child.error().c_str());
    return;
  }
  Lines lines((*child)->take_stdout());
  std::uint64_t id = 0;
  for (auto _ : state) {
    std::string request = "{\"args\":[\"agent-list\"],\"id\":" + std::to_string(++id) + "}\n";
    if (!(*child)->write_stdin(request)) state.SkipWithError("echo stopped");
    auto line = lines.response(std::nullopt);
    if (!line) state.SkipWithError(line.error().c_str());
    benchmark::DoNotOptimize(line);
  }
  (void)(*child)->kill();
  (void)(*child)->wait();
}
BENCHMARK(NodeBareLineEcho)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
