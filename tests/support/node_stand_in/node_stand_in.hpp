#pragma once
// The stand-in Node program for tests: bundle/index.js run by the real node,
// in a temporary resource folder laid out as the packaged program expects:
//
//   <resource>/bundle/index.js           the stand-in (one-shot and "rpc-server")
//   <resource>/bundle/handlers/*.js      method handlers (one file per subsystem)
//   <resource>/bundled-node/node         a symbolic link to the system's node
//   <resource>/line_echo.js              a bare line echo (benchmarks)
//   <resource>/stand-in/script.json      scripted behaviour per method (script())
//   <resource>/stand-in/records.jsonl    one JSON line per call (records())
//
// The knobs are documented at the top of bundle/index.js. The folder is
// made once per test program and recorded as RESOURCE_DIR (which can be set
// only once per process); each test starts with reset().
//
//   auto& node = test::NodeStandIn::shared();
//   node.reset();
//   node.script("agent-list", {{"reply", {{"success", true}, {"data", Json::array()}}}});
//   auto out = node::run_node_api({"agent-list"});
//   auto calls = node.records_for("agent-list");   // argv, env, kvmsg, mode, pid, id
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace korv::test {

class NodeStandIn {
 public:
  // A stand-in in a folder of its own (not RESOURCE_DIR): for benchmarks and
  // tests that pass the paths themselves.
  NodeStandIn();
  ~NodeStandIn();
  NodeStandIn(const NodeStandIn&) = delete;
  NodeStandIn& operator=(const NodeStandIn&) = delete;

  // The process-wide one, recorded as RESOURCE_DIR on first use.
  static NodeStandIn& shared();

  const std::filesystem::path& resource_dir() const { return dir_; }
  std::filesystem::path program() const { return dir_ / "bundle" / "index.js"; }
  std::filesystem::path runtime() const { return dir_ / "bundled-node" / "node"; }
  std::filesystem::path record_file() const { return dir_ / "stand-in" / "records.jsonl"; }
  std::filesystem::path script_file() const { return dir_ / "stand-in" / "script.json"; }

  // Ends every persistent worker, clears the script and the records.
  void reset();
  // Scripts one method (merging into the script file; a null value removes it).
  void script(const std::string& method, const Json& behaviour);
  // Worker-start knobs ("rpc_server" in the script).
  void script_server(const Json& behaviour);
  // The whole script document.
  void set_script(const Json& document);
  Json current_script() const;

  // Every call recorded so far, oldest first.
  std::vector<Json> records() const;
  std::vector<Json> records_for(std::string_view method) const;
  // The records of `method` once there are at least `count` (a child writes
  // its record after it starts), or what there is when the time is up.
  std::vector<Json> wait_for_records(std::string_view method, std::size_t count,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void clear_records();

  // What the stand-in's bridge child served, a line a request, oldest first.
  std::filesystem::path bridge_request_file() const { return dir_ / "stand-in" / "bridge-requests.jsonl"; }
  std::vector<Json> bridge_requests() const;
  // How many of them asked for `url` ("/api/chat": a mobile chat).
  std::size_t bridge_requests_to(std::string_view url) const;

  // Copies another handler module into bundle/handlers (other subsystems'
  // handlers live beside their tests and are added this way).
  void add_handlers(const std::filesystem::path& js_file);

 private:
  void write_script(const Json& document) const;
  std::filesystem::path dir_;
};

// A record's argument list as the program read it: a spilled argument by
// the content of its file (the record's "kvmsg"), the others as given.
std::vector<std::string> read_argv(const Json& record);

// The pids of the stand-in's records of `method`.
std::vector<int> node_pids(const NodeStandIn& node, std::string_view method);

// Waits until the process is gone or a zombie (after a kill from outside).
bool wait_until_dead(int pid, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Until our child `pid` can be reaped (or was), without reaping it. A killed
// process with threads shows as a zombie while the others still end, before
// its parent can see that it ended.
bool wait_until_reapable(int pid, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// True while /proc/<pid> exists and is not a zombie.
bool process_alive(int pid);

}  // namespace korv::test
