#include "tunnel/tunnel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/store_door.hpp"
#include "workspace_pilot/runtime_mode.hpp"
#include "core/utf8_text.hpp"
#include "bridge/admin_client.hpp"
#include "bridge/bridge_server.hpp"
#include "core/caller_path.hpp"
#include "core/exit_gate.hpp"
#include "core/caller_place.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/unicode_space.hpp"
#include "data/data_folder.hpp"
#include "tunnel/tunnel_setup.hpp"

namespace korv::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kQuickDomain = "trycloudflare.com";
constexpr std::string_view kNamedDomain = "cfargotunnel.com";
constexpr std::size_t kCaptureLimit = 8000;
constexpr std::string_view kUrlFileName = "tunnel-url.txt";

std::mutex child_mutex;
std::shared_ptr<process::Child> child_slot;  // TUNNEL_CHILD
std::mutex url_mutex;
std::string url_value;  // TUNNEL_URL
// The tunnel's lifecycle: held by a start from the look at the slot to the
// recording of its child, by a stop, and by the status's look at the child.
std::mutex lifecycle_mutex;
// Counts stops: the watchdog starts a tunnel only if no stop came between its
// look at the auto-start setting and the start, which would otherwise undo
// the stop and switch auto-start back on.
std::atomic<std::uint64_t> stops{0};
// The bridge port the recorded child publishes.
std::atomic<std::uint16_t> published_port{0};
std::function<void()> watchdog_decided_hook;  // tests
std::atomic<int> watchdogs_running{0};        // tests
std::atomic<double> time_scale{1.0};

void pause(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(d * time_scale.load()));
}
std::chrono::steady_clock::time_point after(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(d * time_scale.load());
}

std::string current_url() {
  std::lock_guard lock(url_mutex);
  return url_value;
}
void set_url(std::string url) {
  std::lock_guard lock(url_mutex);
  url_value = std::move(url);
}
void publish_url(const std::string& url) {
  persist_tunnel_url(url);
  set_url(url);
}

std::shared_ptr<process::Child> recorded() {
  std::lock_guard lock(child_mutex);
  return child_slot;
}
void forget(const std::shared_ptr<process::Child>& child) {
  std::lock_guard lock(child_mutex);
  if (child_slot == child) child_slot.reset();
}

// Reads one stream to its end; the first tunnel address becomes the URL.
void read_stream(process::UniqueFd fd, std::shared_ptr<CapturedOutput> captured) {
  process::LineReader reader(std::move(fd));
  bool found = false;
  for (;;) {
    auto line = reader.next_line();
    if (!line || !*line) return;
    // A line that is not UTF-8 is skipped: it would reach the caller's
    // failure text, which must stay valid text.
    if (!utf8::is_valid_utf8(**line)) continue;
    captured->add_line(**line);
    if (found) continue;
    if (auto address = tunnel_address_in(**line)) {
      publish_url(*address);
      found = true;
    }
  }
}

Json running_with(std::string url) { return Json{{"running", true}, {"url", std::move(url)}}; }

// A start that finds another under way (the watchdog's) whose child has not
// yet said its address waits for the address as that start does, rather than
// answering a tunnel without one. Empty: the child ended meanwhile.
std::optional<Json> running_once_addressed(const std::shared_ptr<process::Child>& child) {
  const auto deadline = after(20s);
  for (;;) {
    std::string url = current_url();
    if (!url.empty() || std::chrono::steady_clock::now() >= deadline) return running_with(std::move(url));
    if (recorded() != child) return std::nullopt;
    pause(100ms);
  }
}

// Whether our own bridge child still serves the port the tunnel publishes.
bool bridge_serves_published_port() { return bridge::own_bridge_port() == published_port.load(); }

}  // namespace

void CapturedOutput::add_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (text_.size() > kCaptureLimit) text_.clear();
  text_.append(line);
  text_ += '\n';
}

std::string CapturedOutput::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::string CapturedOutput::tail(std::size_t n) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string_view> lines;
  std::string_view rest = text_;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  std::string out;
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += " | ";
    out.append(lines[i]);
  }
  return out;
}

std::optional<std::string> tunnel_address_in(std::string_view line) {
  auto start = line.find("https://");
  if (start == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(start);
  auto end = rest.find_first_of(" \t\r\n\f\v");
  auto address = rest.substr(0, end);
  if (address.find(kQuickDomain) == std::string_view::npos && address.find(kNamedDomain) == std::string_view::npos)
    return std::nullopt;
  return std::string(address);
}

fs::path tunnel_url_file() {
  // `.korv` in the profile folder (USERPROFILE where it names an absolute
  // folder, else the home folder): never the working folder.
  auto profile = data::profile_folder();
  return profile ? *profile / ".korv" / kUrlFileName : fs::path();
}

namespace {

// The URL file's folder, opened so that every later step works in the folder
// that was checked: a real folder (not a link) of this user that no one else
// may write, made private when missing. The working folder may be shared,
// and another user's folder or link there must not take our writes.
process::UniqueFd open_url_folder(bool create) {
  const fs::path folder = tunnel_url_file().parent_path();
  if (folder.empty()) return {};  // no home folder: no file
  // The profile folder found (and made) on the resolver's walk: another
  // user's link on the way (USERPROFILE one in a shared folder) is refused,
  // never written through. `.korv` in it is opened as itself, never a link.
  files::WalkDoor tunnels_own(Store::Bridge);
  auto held = files::open_folder(folder.parent_path().native(),
                                 create ? files::OnTheWay::Make : files::OnTheWay::Exist, 0700);
  if (!held) {
    if (files::is_link_refusal(held.error()))
      std::fprintf(stderr, "[Tunnel] Leaving the URL file alone: %s\n", held.error().c_str());
    return {};
  }
  const std::string name = folder.filename().native();
  if (create) (void)::mkdirat(held->fd.get(), name.c_str(), 0700);
  process::UniqueFd fd(::openat(held->fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd) return {};
  if (::fstat(fd.get(), &st) != 0) return {};
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    std::fprintf(stderr, "[Tunnel] Leaving the URL file alone: %s is not a private folder of this user\n",
                 folder.c_str());
    return {};
  }
  return fd;
}

// The checked folder by its descriptor, for the path-based writer.
fs::path in_folder(const process::UniqueFd& folder) {
  return fs::path("/proc/self/fd") / std::to_string(folder.get()) / tunnel_url_file().filename();
}

}  // namespace

void persist_tunnel_url(const std::string& url) {
  auto folder = open_url_folder(true);
  if (!folder) return;
  // A new file renamed into place: a link at the name is replaced, never followed.
  (void)files::write_atomic(in_folder(folder), url);
}

void clear_tunnel_url_file() {
  auto folder = open_url_folder(false);
  if (!folder) return;
  ::unlinkat(folder.get(), tunnel_url_file().filename().c_str(), 0);
}

namespace {

// A start; `unless_stopped_since` (the watchdog's) gives up when a stop came
// after that count was read, leaving the setting as the stop left it.
Result<Json> start(std::optional<std::uint64_t> unless_stopped_since) {
  if (auto allowed = runtime_mode::allow_local_workers(); !allowed) return fail(std::move(allowed.error()));
  if (!unless_stopped_since) {
    if (auto on = set_tunnel_auto_start_enabled(true); !on) return fail(std::move(on.error()));
  }
  if (auto managed = managed_mobile_url()) {
    publish_url(*managed);
    return Json{{"managedExternally", true}, {"running", true}, {"url", *managed}};
  }

  std::unique_lock serial(lifecycle_mutex);
  if (unless_stopped_since && stops.load() != *unless_stopped_since) return fail("Tunnel was stopped");
  if (auto child = recorded()) {
    auto polled = child->try_wait();
    if (!polled || !*polled) {
      serial.unlock();
      if (auto running = running_once_addressed(child)) return *running;
      return start(unless_stopped_since);  // it ended before its address: a new one starts
    }
    forget(child);  // died since: cleared, and a new one starts
  }

  auto exe = get_cloudflared_path();
  if (!exe) return fail("cloudflared not found — use tunnel_download first");
  set_url({});
  clear_tunnel_url_file();

  const std::string token = std::string(unicode::trim_unicode_space(get_named_tunnel_token()));
  const bool named = !token.empty();
  // A saved token that cannot reach cloudflared fails the start: the tunnel
  // must not become a quick one at an address the user did not choose.
  if (named && !paths::usable(token)) return fail(std::string(kUnusableToken));
  std::string public_url;
  if (named) {
    if (unicode::trim_unicode_space(get_named_tunnel_public_url()).empty())
      return fail(
          "Named tunnel is configured but no public URL is saved. Save your routed hostname in Settings first "
          "(for example: https://mobile.example.com).");
    public_url = normalize_public_tunnel_url(get_named_tunnel_public_url());
  }

  // The tunnel publishes the bridge's port to the internet: only while our own
  // bridge child listens there, never whatever else took the port.
  const auto port = bridge::bridge_port();
  if (bridge::own_bridge_port() != port) return fail("Mobile bridge is not serving port {}: start the bridge first", port);

  process::SpawnOptions options{.program = exe->string(), .stdin_mode = process::Stdio::Inherit};
  if (named) {
    options.args = {"tunnel", "run"};
    options.env.set["TUNNEL_TOKEN"] = token;
  } else {
    // The address the bridge binds, not "localhost": a client that resolves
    // that name may try [::1] first, and another user may listen there.
    options.args = {"tunnel", "--url", fmt::format("http://127.0.0.1:{}", port), "--no-autoupdate"};
  }
  auto spawned = process::spawn(options);
  if (!spawned) return fail("Failed to start cloudflared: {}", spawned.error());
  auto child = *spawned;
  auto captured = std::make_shared<CapturedOutput>();
  std::thread(read_stream, child->take_stderr(), captured).detach();
  std::thread(read_stream, child->take_stdout(), captured).detach();
  if (!exit_gate::register_if_running([&] {
        std::lock_guard lock(child_mutex);
        child_slot = child;
        published_port = port;
      })) {
    (void)child->kill();
    (void)child->wait();
    return fail("Application is closing for exit or update");
  }
  // A bridge that stopped since the look above found no tunnel to stop:
  // this one goes instead.
  if (bridge::own_bridge_port() != port) {
    forget(child);
    (void)child->kill();
    (void)child->wait();
    return fail("Mobile bridge is not serving port {}: start the bridge first", port);
  }
  serial.unlock();
  // The setting is saved and the child has what it was given: the start
  // holds the order no longer, and what it writes from here on (the address
  // or a failure's clean-up) is a short change at the time.
  store_door::inputs_taken();
  constexpr StoreSet kAddress = Store::Bridge | Store::DataFolder;

  const auto deadline = after(20s);
  const auto ready = after(2s);
  for (;;) {
    pause(500ms);
    if (!named) {
      if (auto url = current_url(); !url.empty()) {
        store_door::ShortChange publishing(kAddress);
        return running_with(std::move(url));
      }
    }
    bool died = recorded() != child;
    if (!died) {
      auto polled = child->try_wait();
      if (polled && *polled) {
        died = true;
        forget(child);
      }
    }
    if (died) {
      store_door::ShortChange clearing(kAddress);
      clear_tunnel_url_file();
      set_url({});
      if (auto lines = captured->tail(6); !lines.empty()) return fail("Cloudflare tunnel failed to start: {}", lines);
      if (named)
        return fail(
            "Cloudflare named tunnel failed to start. Verify your token in Settings and ensure the tunnel is "
            "configured in Cloudflare Zero Trust.");
      return fail("Cloudflare tunnel failed to start — the {} service may be temporarily unavailable. Try again later.",
                  kQuickDomain);
    }
    const auto now = std::chrono::steady_clock::now();
    if (named && now >= ready) {
      store_door::ShortChange publishing(kAddress);
      publish_url(public_url);
      return running_with(public_url);
    }
    if (now >= deadline) {
      store_door::ShortChange publishing(kAddress);
      return running_with(current_url());
    }
  }
}

}  // namespace

Result<Json> tunnel_start() { return start(std::nullopt); }

Json tunnel_status() {
  if (auto managed = managed_mobile_url()) {
    return Json{{"managedExternally", true},
                {"remoteHealth", "unverified"},
                {"running", get_tunnel_auto_start_enabled() && managed_mobile_enabled()},
                {"url", *managed}};
  }
  bool running = false;
  {
    std::lock_guard lifecycle(lifecycle_mutex);
    if (auto child = recorded()) {
      auto polled = child->try_wait();
      running = polled && !*polled;
      if (!running) forget(child);
    }
  }
  // A tunnel in front of a port our bridge no longer serves would hand the
  // public traffic to whoever binds the port next.
  if (running && !bridge_serves_published_port()) {
    stop_tunnel_for_gone_bridge();
    running = false;
  }
  if (!running) set_url({});
  std::string url = current_url();
  if (running && url.empty()) {
    const std::string saved = get_named_tunnel_public_url();
    if (!unicode::trim_unicode_space(saved).empty()) {
      url = normalize_public_tunnel_url(saved);
      publish_url(url);
    }
  }
  return Json{{"running", running}, {"url", url}};
}

namespace {
// Kills a child taken from the slot and forgets the address.
void stop_child(std::shared_ptr<process::Child> child) {
  if (child) {
    (void)child->kill();
    (void)child->wait();
  }
  set_url({});
  clear_tunnel_url_file();
}

std::shared_ptr<process::Child> take_recorded() {
  std::lock_guard lock(child_mutex);
  return std::exchange(child_slot, nullptr);
}
}  // namespace

void stop_tunnel_for_gone_bridge() {
  auto child = take_recorded();
  if (!child) return;
  std::fprintf(stderr, "[Tunnel] Stopped: the mobile bridge no longer serves port %u\n",
               static_cast<unsigned>(published_port.load()));
  stop_child(std::move(child));
}

// At exit a start under way is refused by the exit gate: no need to wait for it.
void stop_tunnel_child_for_exit() { stop_child(take_recorded()); }

Status tunnel_stop() {
  ++stops;
  if (auto off = set_tunnel_auto_start_enabled(false); !off) return off;
  std::shared_ptr<process::Child> child;
  {
    std::lock_guard lifecycle(lifecycle_mutex);
    child = take_recorded();
  }
  stop_child(std::move(child));
  return {};
}

void start_tunnel_watchdog() {
  ++watchdogs_running;
  std::thread([] {
    struct Ended {
      ~Ended() { --watchdogs_running; }
    } ended;
    pause(2500ms);
    while (!exit_gate::exiting()) {
      const std::uint64_t stops_seen = stops.load();
      if (recorded() && !bridge_serves_published_port()) stop_tunnel_for_gone_bridge();
      if (get_tunnel_auto_start_enabled()) {
        auto status = tunnel_status();
        if (status.value("running", false) != true) {
          if (watchdog_decided_hook) watchdog_decided_hook();
          if (auto started = start(stops_seen)) {
            auto it = started->find("url");
            const std::string url = it != started->end() && it->is_string() ? it->get<std::string>() : "starting";
            std::fprintf(stderr, "[Tunnel] Auto-connect active: %s\n", url.c_str());
          } else {
            std::fprintf(stderr, "[Tunnel] Auto-connect retry failed: %s\n", started.error().c_str());
          }
        }
      }
      for (int i = 0; i < 15; ++i) {
        if (exit_gate::exiting()) return;
        pause(1s);
        // A bridge that died on its own is noticed here within a second.
        if (recorded() && !bridge_serves_published_port()) stop_tunnel_for_gone_bridge();
      }
    }
  }).detach();
}

namespace testing {
void set_time_scale(double scale) { time_scale = scale; }
void set_watchdog_decided_hook(std::function<void()> hook) { watchdog_decided_hook = std::move(hook); }
bool watchdog_running() { return watchdogs_running.load() > 0; }
}  // namespace testing

}  // namespace korv::tunnel
