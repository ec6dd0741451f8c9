/*
 * Runs the program as a child process that connects back over a Unix socket, with one JSON object
 * per line in each direction. The constructor listens before it spawns, since the child gets the
 * socket's path in its environment. One thread accepts the connection and turns its lines into
 * load counts and results keyed by request id, while two more collect the output streams. They
 * share their state with the callers under mutex_ and wake them through changed_. Commands and
 * events are JavaScript passed to eval, which has request send a line and wait for the answer with
 * its id.
 */
#include "support/e2e_app.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "support/e2e_x11.hpp"
#include "support/loopback_port.hpp"
#include "support/test_paths.hpp"

namespace korv::test {
namespace {

// A JSON string is also a JavaScript literal with its quotes and escapes, so a name can be pasted
// into a script: a"b becomes "a\"b".
std::string js_string(const std::string& s) { return Json(s).dump(); }

int listen_unix(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto text = path.string();
  // A path that exactly fills sun_path is refused too, because strcpy adds a terminating zero:
  // with Linux's 108 bytes, 107 characters fit.
  if (text.size() >= sizeof addr.sun_path) return -1;
  std::strcpy(addr.sun_path, text.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::filesystem::path E2eApp::default_program() { return std::filesystem::path(KORV_BINARY_DIR) / "korvane_e2e"; }

E2eApp::E2eApp(E2eOptions options) {
  // Made even when the test brings its own home folder, since the driver socket lives here.
  temp_ = std::make_unique<TempDir>("korv-e2e");
  home_ = options.home.empty() ? temp_->path() / "home" : options.home;
  std::filesystem::create_directories(home_);
  socket_path_ = temp_->path() / "driver.sock";
  listen_fd_ = listen_unix(socket_path_);
  if (listen_fd_ < 0) {
    started_ = fail("cannot listen on {}: {}", socket_path_.string(), std::strerror(errno));
    return;
  }
  threads_.emplace_back([this] { accept_loop(); });

  process::SpawnOptions spawn;
  spawn.program = (options.program.empty() ? default_program() : options.program).string();
  spawn.args = options.args;
  spawn.own_process_group = options.own_process_group;
  if (!options.cwd.empty()) spawn.cwd = options.cwd;
  auto& env = spawn.env;
  env.set["HOME"] = home_.string();
  env.set["XDG_DATA_HOME"] = (home_ / ".local/share").string();
  env.set["XDG_CACHE_HOME"] = (home_ / ".cache").string();
  env.set["XDG_CONFIG_HOME"] = (home_ / ".config").string();
  env.set["KORV_E2E_DRIVER"] = socket_path_.string();
  env.set["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  if (!options.resource_dir.empty()) env.set["KORV_E2E_RESOURCE_DIR"] = options.resource_dir.string();
  // The bridge child of a program started with no port named gets a free
  // one, not the default port: two programs under a parallel run, or one
  // beside the user's own copy of the program, would meet there.
  const bool port_named = options.env.contains("KORV_BRIDGE_PORT") || std::getenv("KORV_BRIDGE_PORT") ||
                          std::find(options.unset_env.begin(), options.unset_env.end(), "KORV_BRIDGE_PORT") !=
                              options.unset_env.end();
  if (!port_named) env.set["KORV_BRIDGE_PORT"] = std::to_string(free_loopback_port());
  // Applied after the defaults above, so a test can override them, HOME included; home() goes on
  // answering home_ in that case.
  for (const auto& [k, v] : options.env) env.set[k] = v;
  env.unset = options.unset_env;
  auto child = process::spawn(spawn);
  if (!child) {
    started_ = fail("cannot start {}: {}", spawn.program, child.error());
    return;
  }
  child_ = *child;
  // Set before the readers start: each takes one off at its end of file, and a later assignment
  // could overwrite that and leave wait_exit waiting for streams already ended.
  streams_open_ = 2;
  threads_.emplace_back([this, fd = child_->take_stdout()]() mutable { drain(std::move(fd), &out_); });
  threads_.emplace_back([this, fd = child_->take_stderr()]() mutable { drain(std::move(fd), &err_); });

  if (options.wait_until_loaded && !wait_loads(0, options.start_timeout)) {
    // wait_loads has released the mutex by now, and err_ needs it because its reader may still be
    // appending.
    std::lock_guard lock(mutex_);
    started_ = fail("the program's page did not load within {} ms; its standard error:\n{}",
                    options.start_timeout.count(), err_);
  }
}

E2eApp::~E2eApp() {
  if (child_ && !child_->status()) {
    // An exit request first (the program stops its children), then the kill.
    child_->kill(SIGTERM);
    if (!child_->wait_for(process::Clock::now() + 5s).value_or(std::nullopt)) child_->kill(SIGKILL);
    child_->wait();
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Only shut down here, to end the exchange; the accept thread closes the descriptor itself
    // once read_connection returns.
    if (connection_fd_ >= 0) ::shutdown(connection_fd_, SHUT_RDWR);
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
  // Closed after the joins, since accept_loop polls this descriptor until it sees stopping_.
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

pid_t E2eApp::pid() const { return child_ ? child_->pid() : -1; }

void E2eApp::accept_loop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit brings the loop back to its stopping_ check when nobody connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      connection_fd_ = fd;
    }
    // Serves one connection until it ends; another, such as that of a restarted program, waits in
    // the listen queue meanwhile.
    read_connection(fd);
    ::close(fd);
  }
}

void E2eApp::read_connection(int fd) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t newline;
    // A chunk may end in mid-line or hold several lines: after {"a":1}, a newline and {"b", the
    // first object is handled and {"b" stays in the buffer for the next recv.
    while ((newline = buffer.find('\n')) != std::string::npos) {
      // With exceptions turned off, malformed text parses to a discarded value, which is not an
      // object, so the line is skipped.
      auto message = Json::parse(buffer.substr(0, newline), nullptr, false);
      buffer.erase(0, newline + 1);
      if (!message.is_object()) continue;
      std::lock_guard lock(mutex_);
      const auto type = message.value("type", "");
      if (type == "loaded") {
        ++loads_;
      } else if (type == "result") {
        const auto id = message.value("id", 0LL);
        if (message.value("ok", false)) results_[id] = message["value"];
        else results_[id] = fail(message.value("error", std::string("evaluation failed")));
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // Cleared before accept_loop closes the descriptor; otherwise send_request could write to a
  // number since given to another file. The wake-up below lets waiting requests fail at once
  // instead of sitting out their timeouts.
  if (connection_fd_ == fd) connection_fd_ = -1;
  changed_.notify_all();
}

void E2eApp::drain(process::UniqueFd fd, std::string* into) {
  char chunk[8192];
  while (fd) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    into->append(chunk, static_cast<std::size_t>(n));
  }
  std::lock_guard lock(mutex_);
  // At zero, wait_exit knows that both texts are complete.
  --streams_open_;
  changed_.notify_all();
}

Status E2eApp::send_request(Json request) {
  const std::string line = request.dump() + "\n";
  // Held for the whole line, so that requests from two threads cannot mix their bytes when send
  // takes only part, and the connection is not cleared halfway through.
  std::lock_guard lock(mutex_);
  if (connection_fd_ < 0) return fail("the program is not connected");
  std::size_t done = 0;
  while (done < line.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; the default SIGPIPE would end the
    // test process.
    const ssize_t n = ::send(connection_fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot reach the program: {}", std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<Json> E2eApp::eval(const std::string& body, std::chrono::milliseconds timeout) {
  return request({{"js", body}}, timeout);
}

Result<double> E2eApp::loop_timer(std::chrono::milliseconds after, std::chrono::milliseconds timeout) {
  auto fired = request({{"timer_ms", after.count()}}, timeout);
  if (!fired) return fail(fired.error());
  return fired->get<double>();
}

Result<std::size_t> E2eApp::held_posts() {
  auto n = request({{"posts", "held"}}, std::chrono::seconds(30));
  if (!n) return fail(n.error());
  return n->get<std::size_t>();
}

Result<std::size_t> E2eApp::release_posts(bool newest_only) {
  auto n = request({{"posts", newest_only ? "release-newest" : "release"}}, std::chrono::seconds(30));
  if (!n) return fail(n.error());
  return n->get<std::size_t>();
}

Result<Json> E2eApp::request(Json request, std::chrono::milliseconds timeout) {
  if (!started_) return fail(started_.error());
  long long id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  request["id"] = id;
  if (auto sent = send_request(std::move(request)); !sent) return fail(sent.error());
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Looked up before the first wait, as the answer may have arrived between the send and the lock.
  // A result already here also wins over a connection that has since closed.
  while (!results_.count(id)) {
    if (connection_fd_ < 0) return fail("the program went away before answering");
    // An answer that comes after the timeout stays in results_ under its own id; ids are not
    // reused, so no later request takes it for its own.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && !results_.count(id))
      return fail("no answer within {} ms", timeout.count());
  }
  auto result = std::move(results_[id]);
  results_.erase(id);
  return result;
}

Result<Json> E2eApp::invoke(const std::string& command, const Json& args, std::chrono::milliseconds timeout) {
  // The script catches the rejection and returns it as a value, which keeps two failures apart: a
  // rejected command gives its bare text, a script that could not run gives "evaluation failed:
  // ...". JSON has no undefined, so that becomes null.
  const std::string js = "try { const v = await window.__KORV__.invoke(" + js_string(command) + ", " + args.dump() +
                         "); return {ok: true, value: v === undefined ? null : v}; }"
                         " catch (e) { return {ok: false, error: typeof e === 'string' ? e : '(not a string) ' + String(e)}; }";
  auto reply = eval(js, timeout);
  if (!reply) return fail("evaluation failed: {}", reply.error());
  if ((*reply)["ok"].get<bool>()) return (*reply)["value"];
  return fail((*reply)["error"].get<std::string>());
}

Status E2eApp::listen_events(const std::string& event) {
  const auto name = js_string(event);
  // The check for an existing array makes a repeated call harmless: a second listener would record
  // each payload twice. The arrays belong to the page, so a reload drops them and the test must
  // listen again.
  auto r = eval("const all = (window.__e2eEvents = window.__e2eEvents || {}); if (!all[" + name + "]) { all[" + name +
                "] = []; window.__KORV__.listen(" + name + ", (e) => all[" + name +
                "].push(e.payload === undefined ? null : e.payload)); } return null;");
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<Json>> E2eApp::events(const std::string& event) {
  // An event that was never listened for gives an empty list, not a failure.
  auto r = eval("return (window.__e2eEvents && window.__e2eEvents[" + js_string(event) + "]) || [];");
  if (!r) return fail(r.error());
  return r->get<std::vector<Json>>();
}

Result<std::vector<Json>> E2eApp::wait_events(const std::string& event, std::size_t count,
                                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto got = events(event);
    // At the deadline this returns what has arrived, possibly fewer than count, so callers must
    // check the size. A failed evaluation ends the wait at once.
    if (!got || got->size() >= count || std::chrono::steady_clock::now() >= deadline) return got;
    std::this_thread::sleep_for(50ms);
  }
}

Status E2eApp::close_main_window() {
  if (!child_) return fail("the program did not start");
  return close_x11_window(child_->pid(), "Korv");
}

std::optional<int> E2eApp::wait_exit(std::chrono::milliseconds timeout) {
  if (!child_) return std::nullopt;
  const auto deadline = process::Clock::now() + timeout;
  auto status = child_->wait_for(deadline);
  if (!status || !*status) return std::nullopt;
  {
    // The exit status can arrive before the readers have taken the last
    // bytes from the pipes.
    std::unique_lock lock(mutex_);
    // The readers get until the caller's deadline or 5 s from now, whichever is later: with a 30 s
    // timeout and an exit at 29 s, that is 34 s.
    changed_.wait_until(lock, std::max(deadline, process::Clock::now() + 5s), [&] { return streams_open_ == 0; });
  }
  if ((*status)->code) return *(*status)->code;
  // A program ended by SIGTERM, signal 15, gives 143.
  return 128 + (*status)->signal.value_or(0);
}

int E2eApp::loads() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

bool E2eApp::wait_loads(int seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (loads_ <= seen) {
    if (child_ && child_->status()) return false;
    // Waits in slices of at most 200 ms, because the child's exit does not itself signal changed_
    // and has to be polled for below.
    if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 200ms)) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline)
      return loads_ > seen;
    // The mutex is free while the child is checked, so the readers can go on. A load may be
    // counted in that gap, which is why loads_ is compared again even when the child has ended.
    lock.unlock();
    const bool ended = child_ && child_->try_wait().value_or(std::nullopt).has_value();
    lock.lock();
    if (ended) return loads_ > seen;
  }
  return true;
}

std::string E2eApp::stdout_text() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string E2eApp::stderr_text() const {
  std::lock_guard lock(mutex_);
  return err_;
}

}  // namespace korv::test
