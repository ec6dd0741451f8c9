#include "bridge/bridge_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "bridge/admin_client.hpp"
#include "core/exit_gate.hpp"
#include "core/surrounding_places.hpp"
#include "core/bounded_read.hpp"
#include "core/files.hpp"
#include "core/process/unique_fd.hpp"
#include "core/store_door.hpp"
#include "core/unicode_space.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "data/data_folder.hpp"
#include "node/api_response.hpp"
#include "node/node_api.hpp"
#include "node/node_environment.hpp"
#include "node/node_location.hpp"
#include "platform/crypto.hpp"
#include "workspace_pilot/runtime_mode.hpp"

namespace korv::bridge {
namespace {

constexpr std::string_view kClosing = "Application is closing for exit or update";

std::mutex port_mutex;
std::optional<std::uint16_t> port_value;

std::mutex child_mutex;
std::shared_ptr<process::Child> child_slot;  // BRIDGE_CHILD

// The bridge's lifecycle: held by a start from the look at the slot to the
// recording of its child, by a stop, and by the status's look at the child,
// so a stop or a status that comes while a start is under way sees its child.
// A stop waits for it only so long (a start may hang in its spawn): past
// that it stops what is recorded, and the start under way, which counts the
// stops, sees one came and ends its child instead of recording it.
std::timed_mutex lifecycle_mutex;
std::atomic<std::uint64_t> stops{0};
constexpr auto kStopWaitsForAStart = std::chrono::seconds(5);

// How long a start waits for its child to listen on the port: the Node
// program loads its bundle first, which takes seconds on a loaded machine.
std::atomic<long long> listen_bound_ms{20'000};
constexpr auto kListenPoll = std::chrono::milliseconds(20);
std::atomic<void (*)()> bridge_gone_hook{nullptr};

void bridge_gone() {
  if (auto hook = bridge_gone_hook.load()) hook();
}

std::shared_ptr<process::Child> take_child() {
  store_door::change(Store::Bridge);
  std::lock_guard lock(child_mutex);
  return std::exchange(child_slot, nullptr);
}

void kill_and_reap(process::Child& child) {
  (void)child.kill_group();
  (void)child.wait();
}

// Polls the recorded child; a dead or unreadable one is logged with the
// caller's wording and cleared.
template <class OnExit, class OnError>
std::shared_ptr<process::Child> poll_recorded(OnExit on_exit, OnError on_error) {
  store_door::read(Store::Bridge);
  std::shared_ptr<process::Child> child;
  {
    std::lock_guard lock(child_mutex);
    child = child_slot;
  }
  if (!child) return nullptr;
  // A leader that died on its own takes the rest of its group with it.
  auto polled = child->try_wait_group();
  if (polled && !*polled) return child;
  if (polled)
    on_exit(**polled);
  else
    on_error(polled.error());
  // Clear only what we looked at: a stop may have emptied it meanwhile.
  {
    std::lock_guard lock(child_mutex);
    if (child_slot == child) child_slot.reset();
  }
  bridge_gone();
  return nullptr;
}

std::filesystem::path log_path() {
  if (auto dir = data::data_dir()) return *dir / "bridge.log";
  return "bridge.log";
}

// Creates or empties the log; held open until the start returns, never
// handed to the child.
process::UniqueFd prepare_log() {
  auto path = log_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path().empty() ? "." : path.parent_path(), ec);
  return process::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

}  // namespace

std::uint16_t parse_bridge_port(const char* text) {
  if (!text) return kDefaultBridgePort;
  std::string_view s(text);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) return kDefaultBridgePort;
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value == 0) return kDefaultBridgePort;
  return value;
}

std::uint16_t bridge_port() {
  store_door::read(Store::Bridge);
  std::lock_guard lock(port_mutex);
  if (!port_value) port_value = parse_bridge_port(std::getenv("KORV_BRIDGE_PORT"));
  return *port_value;
}

const std::string& admin_token() {
  static const std::string token = [] {
    auto hex = crypto::random_hex(16);
    if (!hex) {
      std::fprintf(stderr, "[Bridge] No secure random source: %s\n", hex.error().c_str());
      std::abort();  // a guessable admin token is worse than no bridge
    }
    return *hex;
  }();
  return token;
}

Result<std::string> bridge_admin_token() {
  if (auto allowed = runtime_mode::allow_local_workers(); !allowed) return fail(std::move(allowed.error()));
  // A token file of the Windows installation's, read only where APPDATA
  // passes the rule for places the surroundings name, and only as a small
  // regular file (a FIFO there is refused at once, never waited on).
  if (auto appdata = places::named_place("APPDATA")) {
    if (auto text = files::read_regular_file(*appdata / ".korv" / "bridge-admin-token", 4096)) {
      auto trimmed = unicode::trim_unicode_space(*text);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return admin_token();
}

std::shared_ptr<process::Child> live_bridge_child() {
  return poll_recorded(
      [](const process::ExitStatus& s) { std::fprintf(stderr, "[Bridge] Process exited with status %s\n", s.describe().c_str()); },
      [](const std::string& e) { std::fprintf(stderr, "[Bridge] Process status check failed: %s\n", e.c_str()); });
}

Json bridge_status_blocking() {
  bool running = false;
  {
    std::lock_guard lifecycle(lifecycle_mutex);
    running = live_bridge_child() != nullptr;
  }
  if (auto out = node::run_node_api({"bridge-status"})) {
    if (auto envelope = node::read_envelope<Json>(*out); envelope && envelope->data) {
      Json data = std::move(*envelope->data);
      if (data.is_object()) data["running"] = running;
      return data;
    }
  }
  return Json{{"connectedClients", 0}, {"port", bridge_port()}, {"running", running}};
}

namespace {

// Takes `child` out of the slot when it is still there.
bool forget(const std::shared_ptr<process::Child>& child) {
  std::lock_guard lock(child_mutex);
  if (child_slot != child) return false;
  child_slot.reset();
  return true;
}

// Until `child` listens on 127.0.0.1:port, or a stop counted after
// `stops_seen` (the count the start recorded its child under) took it.
Status wait_until_listening(const std::shared_ptr<process::Child>& child, std::uint16_t port,
                            std::uint64_t stops_seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(listen_bound_ms.load());
  for (;;) {
    if (listens_on(child->pid(), port)) return {};
    // Stopped meanwhile: the stop answered for it. A child gone from the
    // slot with no stop was found dead by another look at it (a status
    // poll): its end is its own failure, never a start.
    const bool stopped = stops.load() != stops_seen;
    auto polled = child->try_wait_group();
    if (stopped) return {};
    if (!polled || *polled) {
      const std::string why = polled ? (**polled).describe() : polled.error();
      if (forget(child)) bridge_gone();
      return fail("Bridge exited before it listened on port {}: {}", port, why);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (forget(child)) {
        bridge_gone();
        kill_and_reap(*child);
      }
      return fail("Bridge did not listen on port {} within {} ms; it was stopped", port, listen_bound_ms.load());
    }
    std::this_thread::sleep_for(kListenPoll);
  }
}

}  // namespace

Result<Json> bridge_start(std::optional<std::uint16_t> port_arg) {
  if (exit_gate::exiting()) return fail(std::string(kClosing));
  if (auto allowed = runtime_mode::allow_local_workers(); !allowed) return fail(std::move(allowed.error()));
  const std::uint16_t port = port_arg.value_or(bridge_port());

  store_door::change(Store::Bridge);
  std::unique_lock serial(lifecycle_mutex);
  const std::uint64_t stops_seen = stops.load();
  auto running = poll_recorded(
      [](const process::ExitStatus& s) {
        std::fprintf(stderr, "[Bridge] Previous process exited with status %s; restarting\n", s.describe().c_str());
      },
      [](const std::string& e) {
        std::fprintf(stderr, "[Bridge] Could not inspect previous process (%s); restarting\n", e.c_str());
      });
  if (running) {
    serial.unlock();
    return bridge_status_blocking();
  }

  auto located = node::resolve_node_and_api();
  if (!located) return fail(std::move(located.error()));
  auto env = node::env::bridge_environment();
  if (!env) return fail(std::move(env.error()));

  process::SpawnOptions options{.program = located->runtime,
                                .args = {located->program, "bridge-server", std::to_string(port)},
                                .env = env->to_process_env(),
                                .stdin_mode = process::Stdio::Inherit,
                                .stdout_mode = process::Stdio::Inherit,
                                .stderr_mode = process::Stdio::Inherit,
                                .own_process_group = true};
  auto log = prepare_log();
  if (auto allowed = credentials::customer_account_boundary::check(); !allowed) return fail(std::move(allowed.error()));

  auto child = process::spawn(options);
  if (!child) return fail("Failed to spawn bridge: {}", child.error());
  bool stopped = false;
  const bool kept = exit_gate::register_if_running([&] {
    std::lock_guard lock(child_mutex);
    stopped = stops.load() != stops_seen;
    if (!stopped) child_slot = *child;
  });
  if (!kept || stopped) {
    kill_and_reap(**child);
    return fail(stopped ? "Bridge stopped while it was starting" : std::string(kClosing));
  }
  serial.unlock();
  {
    std::lock_guard lock(port_mutex);
    port_value = port;
  }
  if (auto listening = wait_until_listening(*child, port, stops_seen); !listening) return fail(std::move(listening.error()));
  return bridge_status_blocking();
}

void bridge_stop() {
  // Counted first: a start under way that has not recorded its child yet
  // then ends it instead.
  stops.fetch_add(1);
  std::shared_ptr<process::Child> child;
  {
    std::unique_lock lifecycle(lifecycle_mutex, kStopWaitsForAStart);
    if (!lifecycle.owns_lock())
      std::fprintf(stderr, "[Bridge] A start is still under way after %lld s; stopping without it\n",
                   static_cast<long long>(kStopWaitsForAStart.count()));
    child = take_child();
  }
  if (!child) return;
  bridge_gone();
  kill_and_reap(*child);
}

void set_bridge_gone_hook(void (*hook)()) { bridge_gone_hook = hook; }

Result<Json> bridge_regenerate_token() {
  auto out = node::run_node_api({"bridge-regenerate-token"});
  if (!out) return fail(std::move(out.error()));
  auto envelope = node::read_envelope<Json>(*out);
  if (!envelope) return fail("{}: {}", node::kParseResponse, envelope.error());
  // A refused regeneration carries no token to hand out, whatever data it has.
  if (envelope->success && envelope->data) return std::move(*envelope->data);
  if (envelope->error) return fail(std::move(*envelope->error));
  return fail(std::string(node::kUnknownError));
}

namespace testing {
void set_listen_bound(std::chrono::milliseconds bound) { listen_bound_ms = bound.count(); }
void reset_port() {
  std::lock_guard lock(port_mutex);
  port_value.reset();
}
}  // namespace testing

}  // namespace korv::bridge
