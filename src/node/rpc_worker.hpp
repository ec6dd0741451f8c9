#pragma once
// Persistent Node workers: long-lived children of the Node program in its
// "rpc-server" mode, one request line in, one reply line out:
//   native -> node  {"args":["agent-list"],"id":1}\n
//   node -> native  {"id":1,"result":{...}}\n
// Four slots, each serving one request at a time; a worker starts on first
// use, is replaced when it died, and is ended when it misbehaves.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace korv::node {

enum class WorkerSlot {
  General,         // NODE_API_RPC_WORKER: short UI reads and writes, 20 s per call
  ContinuousOps,   // CONTINUOUS_OPS_RPC_WORKER
  Scheduler,       // SCHEDULER_RPC_WORKER
  WebsiteRelay,    // WEBSITE_RELAY_RPC_WORKER
};

// The slot a method goes to, or nothing for a one-shot child.
std::optional<WorkerSlot> route_for(const std::vector<std::string>& args);

// `args` as node_args.hpp prepared them (run_node_api does); the two wrappers
// prepare their own.
Result<std::string> run_node_api_rpc_with(WorkerSlot slot, const std::vector<std::string>& args);
Result<std::string> run_scheduler_rpc(const std::vector<std::string>& args);
Result<std::string> run_website_relay_rpc(const std::vector<std::string>& args);

// Ends the idle workers (a busy slot is left to the pid sweep).
void discard_idle_workers_for_exit();

// The running worker's process id in a slot (tests, diagnostics); 0 when none.
pid_t worker_pid(WorkerSlot slot);

namespace testing {
// Replaces the general slot's 20-second limit (tests); nothing restores it.
void set_general_deadline(std::chrono::milliseconds limit);
// Ends every worker, busy or not, waiting for busy slots (between tests).
void discard_all_workers();
}  // namespace testing

}  // namespace korv::node
