#include "support/node_stand_in/node_stand_in.hpp"

#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/files.hpp"
#include "core/resource_dir.hpp"
#include "node/rpc_worker.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/wait_until.hpp"

namespace korv::test {
namespace fs = std::filesystem;

namespace {

fs::path system_node() {
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (fs::exists(candidate)) return candidate;
  }
  throw std::runtime_error("the stand-in needs node (/usr/bin/node)");
}

fs::path make_folder() {
  std::string pattern = (fs::temp_directory_path() / "korv-node-stand-in-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

NodeStandIn::NodeStandIn() : dir_(make_folder()) {
  // The bundle is copied rather than used in place, so handlers added later land in the temporary
  // folder and not in the source tree.
  const fs::path source = fs::path(KORV_TEST_SUPPORT_DIR) / "node_stand_in" / "bundle";
  fs::copy(source, dir_ / "bundle", fs::copy_options::recursive);
  fs::copy_file(source.parent_path() / "line_echo.js", dir_ / "line_echo.js");
  fs::create_directories(dir_ / "bundled-node");
  fs::create_symlink(system_node(), runtime());
  fs::create_directories(dir_ / "stand-in");
  write_script(Json::object());
}

NodeStandIn::~NodeStandIn() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

NodeStandIn& NodeStandIn::shared() {
  // Never destroyed: workers started from it may outlive static destruction.
  static NodeStandIn* instance = [] {
    // `instance` is not set until this lambda returns, so the code here uses `made`; the exit
    // handler runs later and can read `instance`.
    auto* made = new NodeStandIn();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(instance->dir_, ec);
    });
    resources::set_resource_dir(made->resource_dir());
    // Read back because the folder can be set once per process: a mismatch means an earlier
    // setting won, and tests would run against the wrong folder.
    if (resources::resource_dir() != made->resource_dir())
      throw std::runtime_error("RESOURCE_DIR was already set to another folder");
    return made;
  }();
  return *instance;
}

void NodeStandIn::reset() {
  // Workers go first, so one left from the previous test does not serve calls under the new script
  // or add to the cleared records.
  node::testing::discard_all_workers();
  write_script(Json::object());
  clear_records();
}

void NodeStandIn::write_script(const Json& document) const {
  // Write then rename, so a running worker never reads half a script.
  const fs::path tmp = dir_ / "stand-in" / "script.json.next";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << document.dump();
  }
  // Both names are in the same folder, so the rename replaces the old script in one step.
  fs::rename(tmp, script_file());
}

Json NodeStandIn::current_script() const {
  std::string text = read_file(script_file());
  if (text.empty()) return Json::object();
  return Json::parse(text);
}

void NodeStandIn::set_script(const Json& document) { write_script(document); }

// Reads the whole script, changes one entry and writes it all back. The new behaviour replaces the
// method's old one entirely, while other methods and "rpc_server" are kept.
void NodeStandIn::script(const std::string& method, const Json& behaviour) {
  Json doc = current_script();
  if (behaviour.is_null()) {
    if (doc.contains("methods")) doc["methods"].erase(method);
  } else {
    doc["methods"][method] = behaviour;
  }
  write_script(doc);
}

void NodeStandIn::script_server(const Json& behaviour) {
  Json doc = current_script();
  doc["rpc_server"] = behaviour;
  write_script(doc);
}

namespace {

// A log of one JSON document a line. A child may be writing a line right
// now: only whole lines count.
std::vector<Json> whole_lines(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  // Text after the last newline is left out: `{"a":1}\n{"b"` yields one document, and the rest is
  // picked up by a later read once its newline is there. Empty lines are skipped.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end > start) out.push_back(Json::parse(text.substr(start, end - start)));
  }
  return out;
}

}  // namespace

std::vector<Json> NodeStandIn::records() const { return whole_lines(record_file()); }

std::vector<Json> NodeStandIn::bridge_requests() const { return whole_lines(bridge_request_file()); }

std::size_t NodeStandIn::bridge_requests_to(std::string_view url) const {
  const auto requests = bridge_requests();
  return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const Json& r) {
    // The null default makes a record without "url" fail the string test instead of throwing.
    return r.value("url", Json()).is_string() && r["url"].get<std::string>() == url;
  }));
}

std::vector<Json> NodeStandIn::records_for(std::string_view method) const {
  std::vector<Json> out;
  for (auto& r : records()) {
    if (r.value("method", Json()).is_string() && r["method"].get<std::string>() == method) out.push_back(r);
  }
  return out;
}

std::vector<Json> NodeStandIn::wait_for_records(std::string_view method, std::size_t count,
                                                std::chrono::milliseconds timeout) const {
  std::vector<Json> found;
  // Each poll overwrites `found`, so after a timeout the caller gets the latest records, possibly
  // fewer than `count`, and must check the size.
  wait_until([&] { return (found = records_for(method)).size() >= count; }, timeout);
  return found;
}

// "kvmsg" is keyed by argument position written as text: argv ["run", "/tmp/f"] with kvmsg {"1":
// "long text"} gives ["run", "long text"]. A record lacking "argv" gives an empty list.
std::vector<std::string> read_argv(const Json& record) {
  std::vector<std::string> out;
  const Json none = Json::object();
  const Json& argv = record.contains("argv") ? record["argv"] : none;
  const Json& kvmsg = record.contains("kvmsg") ? record["kvmsg"] : none;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    auto k = kvmsg.find(std::to_string(i));
    out.push_back(k != kvmsg.end() && k->is_string() ? k->get<std::string>() : argv[i].get<std::string>());
  }
  return out;
}

void NodeStandIn::clear_records() {
  std::error_code ec;
  // With the error code form, a record file that does not exist yet is not an error.
  fs::remove(record_file(), ec);
}

void NodeStandIn::add_handlers(const fs::path& js_file) {
  fs::copy_file(js_file, dir_ / "bundle" / "handlers" / js_file.filename(), fs::copy_options::overwrite_existing);
}

namespace {
// Z or X in a /proc stat line: the task has ended. A task that goes while
// its file is read fails the read (ESRCH): ended too.
bool stat_line_ended(const fs::path& stat_file) {
  auto read = files::read_file(stat_file);
  if (!read) return true;
  const std::string& content = *read;
  // The command name stands in parentheses and may itself contain spaces or ')', so the search is
  // from the end: in "12 (a) b) S 1" the last ')' is followed by a space and then the state, S.
  auto close = content.rfind(')');
  if (close == std::string::npos || close + 2 >= content.size()) return true;
  char state = content[close + 2];
  return state == 'Z' || state == 'X';
}
}  // namespace

bool process_alive(int pid) {
  // A killed program with threads shows its first thread as a zombie while
  // the others still run (and still hold its files): every thread counts.
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  // For a pid that is gone, opening the task folder sets ec, the loop is skipped and the result is
  // false.
  for (fs::directory_iterator task(tasks, ec), end; !ec && task != end; task.increment(ec)) {
    if (!stat_line_ended(task->path() / "stat")) return true;
  }
  return false;
}

bool wait_until_reapable(int pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;  // reaped
    // WNOHANG also succeeds when the child is still running; si_pid then stays 0, which is why
    // info is zeroed on each round.
    if (info.si_pid == pid) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One pid per record, in record order, so a process that recorded several calls appears several
// times.
std::vector<int> node_pids(const NodeStandIn& node, std::string_view method) {
  std::vector<int> pids;
  for (const auto& record : node.records_for(method))
    if (record.contains("pid") && record["pid"].is_number_integer()) pids.push_back(record["pid"].get<int>());
  return pids;
}

// A zombie counts as dead here, so a true result does not mean that the pid was reaped.
bool wait_until_dead(int pid, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace korv::test
