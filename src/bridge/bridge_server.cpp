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

#include "app/runtime_mode.hpp"
#include "core/exit_gate.hpp"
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
std::mutex lifecycle_mutex;

std::atomic<long long> settle_ms{300};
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
  if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) {
    if (auto text = files::read_file(std::filesystem::path(appdata) / ".korv" / "bridge-admin-token")) {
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

Result<Json> bridge_start(std::optional<std::uint16_t> port_arg) {
  if (exit_gate::exiting()) return fail(std::string(kClosing));
  if (auto allowed = runtime_mode::allow_local_workers(); !allowed) return fail(std::move(allowed.error()));
  const std::uint16_t port = port_arg.value_or(bridge_port());

  store_door::change(Store::Bridge);
  std::unique_lock serial(lifecycle_mutex);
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
  const bool kept = exit_gate::register_if_running([&] {
    std::lock_guard lock(child_mutex);
    child_slot = *child;
  });
  if (!kept) {
    kill_and_reap(**child);
    return fail(std::string(kClosing));
  }
  serial.unlock();
  {
    std::lock_guard lock(port_mutex);
    port_value = port;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms.load()));
  return bridge_status_blocking();
}

void bridge_stop() {
  std::shared_ptr<process::Child> child;
  {
    std::lock_guard lifecycle(lifecycle_mutex);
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
void set_settle_delay(std::chrono::milliseconds delay) { settle_ms = delay.count(); }
void reset_port() {
  std::lock_guard lock(port_mutex);
  port_value.reset();
}
}  // namespace testing

}  // namespace korv::bridge
