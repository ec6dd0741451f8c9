/*
 * Runs a small Python server as the user nobody and asks it over pipes what its connections have
 * sent. A constructor joins the shared Python part with one of two main loops and passes it to
 * start(), which launches it through setpriv and reads one JSON line with the port and uid. From
 * then on report() writes a line to the child's stdin and reads one JSON line back. The port stays
 * 0 until that first line is accepted, and report() relies on this to refuse a child that never
 * came up.
 */
#include "support/other_user_listener.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/json.hpp"

namespace korv::test {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// What both listeners do with connections: every one in the queue and every
// byte already sent is taken without waiting, and a request's head answered
// "404 Not Found"; "report" prints what they hold as one JSON line.
constexpr const char* kTaking = R"PY(
import json, os, select, socket, sys
conns, received, count = [], bytearray(), 0
def take(c):
    global received
    try:
        data = c.recv(65536)
    except (BlockingIOError, InterruptedError):
        return
    except OSError:
        data = b""
    if not data:
        conns.remove(c)
        c.close()
        return
    received += data
    if b"\r\n\r\n" in data:
        try:
            c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found")
        except OSError:
            pass
def drain(server):
    global count
    if server is not None:
        server.setblocking(False)
        while True:
            try:
                c, _ = server.accept()
            except (BlockingIOError, InterruptedError, ConnectionAbortedError):
                break
            c.setblocking(False)
            conns.append(c)
            count += 1
        server.setblocking(True)
    for c in list(conns):
        take(c)
def report():
    print(json.dumps({"connections": count, "received": received.decode("latin-1")}), flush=True)
)PY";

// One socket, listening until the end; on "report" it first drains.
constexpr const char* kListener = R"PY(
port, host = int(sys.argv[1]), sys.argv[2]
server = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((host, port))
server.listen(64)
print(json.dumps({"port": server.getsockname()[1], "uid": os.getuid()}), flush=True)
while True:
    ready, _, _ = select.select([server, sys.stdin] + conns, [], [])
    if server in ready or any(c in ready for c in conns):
        drain(server)
    if sys.stdin in ready:
        if not sys.stdin.readline():
            break
        drain(server)
        report()
)PY";

// The same, its socket closed and opened again every few milliseconds.
constexpr const char* kFlapping = R"PY(
open_s = int(sys.argv[1]) / 1000.0
def make(port):
    s = socket.socket(socket.AF_INET)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(64)
    return s
server = make(0)
port = server.getsockname()[1]
print(json.dumps({"port": port, "uid": os.getuid()}), flush=True)
while True:
    ready, _, _ = select.select([server, sys.stdin] + conns, [], [], open_s)
    drain(server)
    if sys.stdin in ready:
        if not sys.stdin.readline():
            break
        report()
    server.close()
    server = None
    select.select(conns, [], [], open_s)
    drain(None)
    while server is None:
        try:
            server = make(port)
        except OSError:
            select.select([], [], [], 0.001)
)PY";

}  // namespace

std::optional<std::string> other_user_unavailable() {
  if (::geteuid() != 0) return "another user needs root (setpriv)";
  for (const char* program : {kPython, kSetpriv})
    if (::access(program, X_OK) != 0) return std::string(program) + " is missing";
  return std::nullopt;
}

OtherUserListener::OtherUserListener(std::uint16_t port, const std::string& address) {
  // After "-c" Python sees the script's arguments from sys.argv[1] on, so the port is argv[1] and
  // the address argv[2]; a ":" in the address selects IPv6.
  start({std::string(kTaking) + kListener, std::to_string(port), address});
}

OtherUserListener::OtherUserListener(Flapping flapping) {
  // The script divides by 1000.0 and uses the result for both phases: 2 gives 0.002 s open, then
  // 0.002 s closed.
  start({std::string(kTaking) + kFlapping, std::to_string(flapping.open_ms)});
}

void OtherUserListener::start(const std::vector<std::string>& script) {
  process::SpawnOptions options;
  options.program = kSetpriv;
  // Changing the uid alone would leave the child with root's groups. setpriv then executes Python
  // in its own place, so child_ is the listener itself.
  options.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", kPython, "-c"};
  options.args.insert(options.args.end(), script.begin(), script.end());
  options.stdin_mode = process::Stdio::Pipe;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_mode = process::Stdio::Inherit;
  // The tests' working folder may be closed to nobody, and Python started with "-c" searches the
  // working folder for modules.
  options.cwd = "/";
  auto spawned = process::spawn(options);
  if (!spawned) {
    ADD_FAILURE() << "cannot start the other user's listener: " << spawned.error();
    return;
  }
  child_ = *spawned;
  lines_ = std::make_unique<process::LineReader>(child_->take_stdout());
  auto first = lines_->next_line();
  // Covers a failed read as well as output that ended without a line, as when bind() raises and
  // Python exits before printing.
  if (!first || !*first) {
    ADD_FAILURE() << "the other user's listener did not start (its address or port taken?)";
    return;
  }
  auto ready = json::parse(**first);
  // Proof that the ids did change: 65534 is nobody, and a listener still running as root would
  // report 0.
  if (!ready || !ready->is_object() || (*ready)["uid"] != 65534) {
    ADD_FAILURE() << "the other user's listener said " << **first;
    return;
  }
  // The port really bound, so a request for port 0 yields the system's pick here.
  port_ = (*ready)["port"].get<std::uint16_t>();
}

OtherUserListener::~OtherUserListener() {
  // Empty when the spawn failed. Otherwise the kill comes before the wait, because the script
  // loops for as long as its stdin is open.
  if (!child_) return;
  (void)child_->kill();
  (void)child_->wait();
}

OtherUserListener::Report OtherUserListener::report() {
  // The order matters: without a spawned child the port is 0, so child_ is not dereferenced.
  if (!listening() || !child_->write_stdin("report\n")) {
    ADD_FAILURE() << "the other user's listener is not running";
    return {};
  }
  auto line = lines_->next_line();
  if (!line || !*line) {
    ADD_FAILURE() << "the other user's listener gave no report";
    return {};
  }
  auto parsed = json::parse(**line);
  if (!parsed || !parsed->is_object()) {
    ADD_FAILURE() << "the other user's listener reported " << **line;
    return {};
  }
  // Totals since the start, not since the last report. The script decodes bytes as latin-1, one
  // character each, so any byte fits in JSON: ASCII compares as sent, while byte 0xE9 arrives as
  // the character U+00E9.
  return {(*parsed)["connections"].get<int>(), (*parsed)["received"].get<std::string>()};
}

// Each call is a round trip of its own, so received() and connections() may describe different
// moments.
std::string OtherUserListener::received() { return report().received; }
int OtherUserListener::connections() { return report().connections; }

}  // namespace korv::test
