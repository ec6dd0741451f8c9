// The persistent worker against a one-shot child of the same method, and
// against the floor: a bare line echo over pipes with node. Then the native
// share of a forwarding command (reading and encoding its arguments,
// unwrapping the reply and writing the answer, the Node call replaced by the
// reply it would give) against the whole command with a real worker round
// trip, for CRM replies of 1 KiB and 1 MiB and the task and review-queue
// lists of 1 KiB.
//
//   korv_bench --benchmark_filter=Node
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include "core/json.hpp"
#include "core/process.hpp"
#include "dispatch/command_table.hpp"
#include "node/node_api.hpp"
#include "node/one_shot.hpp"
#include "node/rpc_wait.hpp"
#include "node/rpc_worker.hpp"
#include "support/fake_app.hpp"
#include "support/node_stand_in/node_stand_in.hpp"

namespace korv::crm {
void register_commands(CommandTable&);
}
namespace korv::tasks {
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

// Worker-routed commands measured, by benchmark argument; the worker reads
// the script once, so every reply is scripted before it starts.
struct Forwarded {
  void (*register_commands)(korv::CommandTable&);
  const char* command;
  const char* method;
  const char* payload;
  std::vector<std::string> args;  // as the command sends them
  std::size_t bytes;
};
const std::vector<Forwarded>& forwarded() {
  static const std::vector<Forwarded> all = {
      {&korv::crm::register_commands, "crm_contacts_list", "crm-contacts-list", R"({"businessId":"b1"})",
       {"crm-contacts-list", "b1"}, 1024},
      {&korv::crm::register_commands, "crm_deals_list", "crm-deals-list", R"({"businessId":"b1","contactId":null})",
       {"crm-deals-list", "", "b1"}, std::size_t{1} << 20},
      {&korv::tasks::register_commands, "tasks_list", "tasks-list", R"({"businessId":"b1"})", {"tasks-list", "b1"},
       1024},
      {&korv::tasks::register_commands, "growth_review_items_list", "growth-review-items-list",
       R"({"filterJson":"{\"campaignId\":\"c1\"}"})", {"growth-review-items-list", R"({"campaignId":"c1"})"}, 1024},
  };
  return all;
}

korv::test::NodeStandIn& stand_in() {
  static korv::test::NodeStandIn& node = [&]() -> korv::test::NodeStandIn& {
    // Nothing but the method's own work in the stand-in: no records, and the
    // script is read once instead of checked at every request.
    ::setenv("STANDIN_SCRIPT_ONCE", "1", 1);
    auto& shared = korv::test::NodeStandIn::shared();
    Json methods = Json::object();
    for (const auto& f : forwarded())
      methods[f.method] = {{"reply", {{"success", true}, {"data", contacts_of(f.bytes)}}}};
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
  explicit ForwardCommand(const Forwarded& f) {
    f.register_commands(table);
    command = table.find(f.command);
    call.command = f.command;
    call.payload = f.payload;
  }
  korv::Result<std::string> run() {
    korv::CallArgs args(call, app);
    return korv::json_of(command->run(args));
  }
};

void NodeForwardNativeOverhead(benchmark::State& state) {
  stand_in();
  const auto& which = forwarded().at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(which.command);
  // The reply text exactly as the worker round trip hands it over.
  auto reply = korv::node::run_node_api(which.args);
  if (!reply) {
    state.SkipWithError(reply.error().c_str());
    return;
  }
  korv::node::ScopedNodeRunner canned([&](const std::vector<std::string>&) -> korv::Result<std::string> { return *reply; });
  ForwardCommand f(which);
  for (auto _ : state) {
    auto answer = f.run();
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.counters["reply_bytes"] = static_cast<double>(reply->size());
}
BENCHMARK(NodeForwardNativeOverhead)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void NodeForwardWorkerRoundTrip(benchmark::State& state) {
  stand_in();
  const auto& which = forwarded().at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(which.command);
  ForwardCommand f(which);
  if (!f.run()) state.SkipWithError("worker did not start");
  for (auto _ : state) {
    auto answer = f.run();
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(NodeForwardWorkerRoundTrip)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
