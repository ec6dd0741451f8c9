#include "workspace_pilot/local_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/utf8_text.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "node/node_location.hpp"
#include "workspace_pilot/access.hpp"
#include "workspace_pilot/capabilities.hpp"
#include "workspace_pilot/customer.hpp"
#include "workspace_pilot/host_http.hpp"
#include "workspace_pilot/setup_lock.hpp"

namespace korv::workspace_pilot {

namespace boundary = credentials::customer_account_boundary;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStartupFailed = "Host startup failed; check the local host log";
constexpr std::size_t kLogTail = 32768;
std::atomic<long long> g_start_limit_ms{20'000};
std::mutex g_start_wait_mutex;
std::function<void()> g_start_wait_from;  // tests only

void before_start_wait() {
  std::function<void()> from;
  {
    std::lock_guard lock(g_start_wait_mutex);
    from = g_start_wait_from;
  }
  if (from) from();
}

bool is_text(const Json& v) { return v.is_string(); }

// The first line of the host's standard output, read on a thread of its own
// that owns the pipe; the caller waits for it with a limit.
std::shared_future<Result<std::string>> read_first_line(process::UniqueFd out) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future().share();
  std::thread([promise, fd = std::move(out)]() mutable {
    std::string line;
    char buffer[8192];
    Result<std::string> message = std::string();
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        message = fail("read failed");
        break;
      }
      if (n == 0) break;
      std::string_view piece(buffer, static_cast<std::size_t>(n));
      std::size_t newline = piece.find('\n');
      if (newline != std::string_view::npos) {
        line.append(piece.substr(0, newline + 1));
        break;
      }
      line.append(piece);
    }
    fd.reset();
    if (message && !utf8::is_valid_utf8(line)) message = fail("invalid UTF-8");
    if (message) message = std::move(line);
    promise->set_value(std::move(message));
  }).detach();
  return future;
}

struct HostFiles {
  fs::path folder;
  fs::path identity;
  fs::path log;
};

Result<HostFiles> host_files(const std::string& business_id) {
  auto dir = root();
  if (!dir) return fail(std::move(dir.error()));
  fs::path folder = *dir / "workspace-hosts" / business_id;
  return HostFiles{folder, folder / "host.json", folder / "host.log"};
}

// Saves the owner's connection once the host accepted the session token.
Result<OrderedJson> finish(const std::string& business_id, const Connection& connection, const std::string& session,
                           const std::string& session_entry) {
  if (auto checked = capabilities(connection, session); !checked) return fail(std::move(checked.error()));
  if (auto stored = save_secret(session_entry, session); !stored) return fail(std::move(stored.error()));
  if (auto written = write_connection(business_id, connection); !written) return fail(std::move(written.error()));
  return state(connection);
}

Result<Connection> rebuild(const std::string& business_id, const std::string& name, const Json& host, const Json& identity,
                           const std::string& session_entry) {
  if (!(member(host, "businessId") == Json(business_id)) || member(host, "ownerUserId") != member(identity, "userId"))
    return fail("Saved host identity does not match this business and operator");
  const Json& port = member(host, "port");
  bool port_ok = (port.is_number_unsigned() && port.get<unsigned long long>() >= 1 && port.get<unsigned long long>() <= 65535);
  if (!port_ok) return fail("Invalid saved host port");
  if (!is_text(member(host, "workspaceId"))) return fail("Workspace identity missing");
  if (!is_text(member(identity, "userId")) || !is_text(member(host, "deviceId"))) return fail("Device identity missing");
  auto account = boundary::current_id();
  if (!account) return fail(std::move(account.error()));
  Connection c;
  c.business_id = business_id;
  c.name = name;
  c.workspace_id = host["workspaceId"].get<std::string>();
  c.endpoint = "http://127.0.0.1:" + std::to_string(port.get<unsigned long long>());
  c.credential_ref = session_entry;
  c.user_id = identity["userId"].get<std::string>();
  c.device_id = host["deviceId"].get<std::string>();
  c.is_host = true;
  c.local_account_id = *account;
  return c;
}

}  // namespace

Result<OrderedJson> start(std::string business_id, std::string /*access_token*/) {
  auto scope = boundary::enter();
  if (!scope) return fail(std::move(scope.error()));
  auto guard = setup_mutex().lock();
  if (!guard) return fail(std::move(guard.error()));

  auto name = business(business_id);
  if (!name) return fail(std::move(name.error()));
  auto saved = load_for_setup(business_id);
  if (!saved) return fail(std::move(saved.error()));
  if (*saved) {
    auto owner = connection_account_scope(**saved);
    if (!owner) return fail(std::move(owner.error()));
    if (!(*saved)->is_host) return fail("This business already connects to another host");
  }
  auto host = host_files(business_id);
  if (!host) return fail(std::move(host.error()));
  if (!files::create_dirs(host->folder)) return fail("Cannot create test host directory");
  auto identity = device();
  if (!identity) return fail(std::move(identity.error()));

  const std::string session_entry = std::string(kSessionPrefix) + business_id;
  const std::string control_entry = std::string(kControlPrefix) + business_id;
  // Only a missing entry makes a new control token: a store that cannot be
  // read now must not lose the token a running host accepts.
  auto control = secret_if_present(control_entry);
  if (!control) return fail(std::move(control.error()));
  std::string control_token;
  if (*control) {
    control_token = std::move(**control);
  } else {
    auto made = random();
    if (!made) return fail(std::move(made.error()));
    if (auto stored = save_secret(control_entry, *made); !stored) return fail(std::move(stored.error()));
    control_token = std::move(*made);
  }

  Json host_identity = Json::object();
  if (present(host->identity)) {
    auto text = files::read_file(host->identity);
    if (!text) return fail("Cannot read host identity");
    auto parsed = json::parse(*text);
    if (!parsed) return fail("Host identity is invalid");
    host_identity = std::move(*parsed);
  }

  std::optional<Connection> connection = *saved;
  if (!connection && present(host->identity)) {
    auto rebuilt = rebuild(business_id, *name, host_identity, *identity, session_entry);
    if (!rebuilt) return fail(std::move(rebuilt.error()));
    connection = std::move(*rebuilt);
  }

  auto session = random();
  if (!session) return fail(std::move(session.error()));

  if (connection) {
    bool refused_by_host = false;
    auto reattached = http({connection->endpoint, "/v1/host/reconnect", "POST", control_token,
                            Json{{"sessionToken", *session}}, std::nullopt},
                           refused_by_host);
    if (reattached) return finish(business_id, *connection, *session, session_entry);
    // Only a live host's refusal stops the start: it keeps serving the
    // workspace store, and a second host in its folder would not. Anything
    // else (nothing listening, another program on the old port after a
    // reboot, which gets no call at all when it is another user's) means
    // the host is gone and a new one starts.
    if (refused_by_host) return fail(std::move(reattached.error()));
    // The new host gets a control token of its own: the old one may have
    // gone to whatever answered on the old port, and must not open the new
    // host to that program.
    auto minted = random();
    if (!minted) return fail(std::move(minted.error()));
    if (auto stored = save_secret(control_entry, *minted); !stored) return fail(std::move(stored.error()));
    control_token = std::move(*minted);
  }

  auto fresh_device = random();
  if (!fresh_device) return fail(std::move(fresh_device.error()));
  const Json& kept_device = member(host_identity, "deviceId");
  std::string host_device = kept_device.is_string() ? kept_device.get<std::string>() : *fresh_device;
  // A restarted host keeps its workspace; a first one gets a new id.
  std::string workspace_id;
  const Json& kept_workspace = member(host_identity, "workspaceId");
  if (kept_workspace.is_string() && valid_id(kept_workspace.get_ref<const std::string&>())) {
    workspace_id = kept_workspace.get<std::string>();
  } else {
    auto made = random();
    if (!made) return fail(std::move(made.error()));
    workspace_id = std::move(*made);
  }

  auto node = node::resolve_node_and_api();
  if (!node) return fail(std::move(node.error()));
  int log_fd = ::open(host->log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (log_fd < 0) return fail("Cannot open host log");
  process::UniqueFd log(log_fd);

  process::SpawnOptions options;
  options.program = node->runtime;
  options.args = {node->program, "workspace-pilot-host", host->folder.string()};
  options.stdin_mode = process::Stdio::Pipe;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_fd = log.get();
  // The host keeps serving the workspace after the program ends; the next
  // start re-attaches to it through host.json.
  options.dies_with_program = false;
  auto child = process::spawn(options);
  log.reset();
  if (!child) return fail("Cannot start workspace host");

  Json start_line = {{"businessId", business_id},
                     {"businessName", *name},
                     {"controlToken", control_token},
                     {"deviceId", host_device},
                     {"deviceName", member(*identity, "name")},
                     {"sessionToken", *session},
                     {"userId", member(*identity, "userId")},
                     {"workspaceId", workspace_id}};
  if (!(*child)->has_stdin()) return fail("Host startup channel unavailable");
  auto written = (*child)->write_stdin(json::dump(start_line) + "\n");
  (*child)->close_stdin();
  if (!written) return fail("Cannot initialize host");
  process::UniqueFd out = (*child)->take_stdout();
  if (!out) return fail("Host response unavailable");

  auto line = read_first_line(std::move(out));
  before_start_wait();
  auto limit = std::chrono::milliseconds(g_start_limit_ms.load());
  if (line.wait_for(limit) != std::future_status::ready || !line.get()) {
    (void)(*child)->kill();
    return fail(std::string(kStartupFailed));
  }
  auto ready = json::parse(*line.get());
  if (!ready) return fail("Host did not start; check the local host log");
  if (!member(*ready, "endpoint").is_string()) return fail("Host address missing");
  if (!member(*ready, "workspaceId").is_string()) return fail("Workspace identity missing");
  if (!member(*identity, "userId").is_string()) return fail("Device identity missing");
  auto account = boundary::current_id();
  if (!account) return fail(std::move(account.error()));

  Connection fresh;
  fresh.business_id = business_id;
  fresh.name = *name;
  fresh.workspace_id = (*ready)["workspaceId"].get<std::string>();
  fresh.endpoint = (*ready)["endpoint"].get<std::string>();
  fresh.credential_ref = session_entry;
  fresh.user_id = (*identity)["userId"].get<std::string>();
  fresh.device_id = host_device;
  fresh.is_host = true;
  fresh.invitation_endpoint = *saved ? (*saved)->invitation_endpoint : std::nullopt;
  fresh.local_account_id = *account;
  return finish(business_id, fresh, *session, session_entry);
}

Result<std::string> host_log(std::string business_id) {
  auto name = business(business_id);
  if (!name) return fail(std::move(name.error()));
  auto saved = load_connection(business_id);
  if (!saved) return fail(std::move(saved.error()));
  if (!*saved) return fail("No saved host for this business");
  if (!(*saved)->is_host) return fail("This computer does not host this business");
  auto host = host_files(business_id);
  if (!host) return fail(std::move(host.error()));
  int fd = ::open(host->log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Server log unavailable");
  process::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("Cannot inspect server log");
  off_t from = st.st_size > static_cast<off_t>(kLogTail) ? st.st_size - static_cast<off_t>(kLogTail) : 0;
  if (::lseek(fd, from, SEEK_SET) < 0) return fail("Cannot read server log");
  std::string bytes(kLogTail, '\0');
  std::size_t got = 0;
  while (got < kLogTail) {
    ssize_t n = ::read(fd, bytes.data() + got, kLogTail - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Cannot read server log");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return utf8::utf8_lossy(bytes);
}

namespace testing {
void set_host_start_limit(std::chrono::milliseconds limit, std::function<void()> counted_from) {
  g_start_limit_ms.store(limit.count() > 0 ? limit.count() : 20'000);
  std::lock_guard lock(g_start_wait_mutex);
  g_start_wait_from = std::move(counted_from);
}
}  // namespace testing

}  // namespace korv::workspace_pilot
