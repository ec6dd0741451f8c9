// The persistent worker against a one-shot child of the same method, and
// against the floor: a bare line echo over pipes with node. Then the native
// share of a forwarding command (reading and encoding its arguments,
// unwrapping the reply and writing the answer, the Node call replaced by the
// reply it would give) against the whole command with a real worker round
// trip, for replies of 1 KiB and 1 MiB.
//
//   korv_bench --benchmark_filter=Node
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include "app/command_table.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "node/node_api.hpp"
#include "node/one_shot.hpp"
#include "node/rpc_wait.hpp"
#include "node/rpc_worker.hpp"
#include "support/fake_app.hpp"
#include "support/node_stand_in/node_stand_in.hpp"

namespace korv::crm {
void register_commands(CommandTable&);
}

namespace {

using korv::node::rpc_wait::Lines;
namespace process = korv::process;
using korv::Json;

// The `data` of a contact list whose envelope is about `bytes` long.
Json contacts_of(std::size_t bytes) {
  Json list = Json::array();
  std::size_t size = 30;
  for (int i = 0; size < bytes; ++i) {
    Json c = {{"id", "c" + std::to_string(i)}, {"name", "Contact " + std::to_string(i)}, {"email", "x@example.com"},
              {"value", 12.5 + i}, {"tags", {"lead", "vip"}}};
    size += korv::json::dump(c).size() + 1;
    list.push_back(std::move(c));
  }
  return list;
}

// Worker-routed methods, one per reply size; the worker reads the script
// once, so both replies are scripted before it starts.
const char* method_for(std::size_t bytes) { return bytes < 65536 ? "crm-contacts-list" : "crm-deals-list"; }
const char* command_for(std::size_t bytes) { return bytes < 65536 ? "crm_contacts_list" : "crm_deals_list"; }

korv::test::NodeStandIn& stand_in() {
  static korv::test::NodeStandIn& node = [&]() -> korv::test::NodeStandIn& {
    // Nothing but the method's own work in the stand-in: no records, and the
    // script is read once instead of checked at every request.
    ::setenv("STANDIN_SCRIPT_ONCE", "1", 1);
    auto& shared = korv::test::NodeStandIn::shared();
    Json methods = Json::object();
    for (std::size_t bytes : {std::size_t{1024}, std::size_t{1} << 20})
      methods[method_for(bytes)] = {{"reply", {{"success", true}, {"data", contacts_of(bytes)}}}};
    shared.set_script({{"record", false}, {"methods", methods}});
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

// One forwarding command as the dispatcher runs it, without the pool hop.
struct ForwardCommand {
  korv::CommandTable table;
  korv::test::FakeApp app;
  const korv::Command* command;
  korv::IpcCall call;
  explicit ForwardCommand(std::size_t bytes) {
    korv::crm::register_commands(table);
    command = table.find(command_for(bytes));
    call.command = command_for(bytes);
    call.payload = R"({"businessId":"b1","contactId":null})";
  }
  korv::Result<std::string> run() {
    korv::CallArgs args(call, app);
    return command->run(args);
  }
};

void NodeForwardNativeOverhead(benchmark::State& state) {
  stand_in();
  auto bytes = static_cast<std::size_t>(state.range(0));
  // The reply text exactly as the worker round trip hands it over.
  auto reply = korv::node::run_node_api({method_for(bytes), "", "b1"});
  if (!reply) {
    state.SkipWithError(reply.error().c_str());
    return;
  }
  korv::node::ScopedNodeRunner canned([&](const std::vector<std::string>&) -> korv::Result<std::string> { return *reply; });
  ForwardCommand f(bytes);
  for (auto _ : state) {
    auto answer = f.run();
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.counters["reply_bytes"] = static_cast<double>(reply->size());
}
BENCHMARK(NodeForwardNativeOverhead)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void NodeForwardWorkerRoundTrip(benchmark::State& state) {
  stand_in();
  auto bytes = static_cast<std::size_t>(state.range(0));
  ForwardCommand f(bytes);
  if (!f.run()) state.SkipWithError("worker did not start");
  for (auto _ : state) {
    auto answer = f.run();
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(NodeForwardWorkerRoundTrip)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
