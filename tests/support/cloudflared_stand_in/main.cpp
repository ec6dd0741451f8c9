// Stand-in for cloudflared in the tunnel tests, placed as cloudflared.exe.
// It appends {"argv":[...],"token":<TUNNEL_TOKEN or null>,"pid":n} to
// calls.jsonl beside itself, then follows script.json beside itself:
//   { "lines": [{"stream": "err" | "out", "text": "...", "delay_ms": n}, ...],
//                           ("text_bytes": [n, ...] instead of "text": those bytes,
//                           for output that is not UTF-8; "wait_for": "name" first
//                           waits until a file of that name is beside itself)
//     "flood_bytes": n,     that much log on both streams after the lines, then
//                           an empty file "flooded" beside itself
//     "forward": {"text": "...", "every_ms": n}
//                           as the public traffic would come: every n ms (after the
//                           lines) a connection to the origin of --url that sends
//                           the text, then a line in "forwarded" beside itself
//     "exit": n }           exit with this status afterwards (default: run until killed)
// Lines are written as cloudflared writes its log: one line per write.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {
void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}
// The addresses a client tries for the host of an origin, in its order. A
// standard hosts file names ::1 and 127.0.0.1 for "localhost" and the usual
// order tries ::1 first, whatever this machine's own file says; any other
// host is an address literal.
std::vector<std::string> addresses_of(std::string host) {
  if (host == "localhost") return {"::1", "127.0.0.1"};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host};
}

// Connects to the first address of the host that takes the connection.
int connect_to(const std::string& host, std::uint16_t port) {
  for (const auto& address : addresses_of(host)) {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const bool is_v6 = ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1;
    if (!is_v6 && ::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) != 1) continue;
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    int fd = ::socket(is_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int connected = is_v6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6)
                                : ::connect(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    if (connected == 0) return fd;
    ::close(fd);
  }
  return -1;
}

// Sends the text to the origin of the --url argument ("http://host:port"),
// again and again; each attempt done is a line in "forwarded".
void forward(const fs::path& dir, std::vector<std::string> args, std::string text, int every_ms) {
  std::string host;
  int port = 0;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--url") continue;
    std::string origin = args[i + 1];
    if (auto scheme = origin.find("://"); scheme != std::string::npos) origin.erase(0, scheme + 3);
    const auto colon = origin.rfind(':');
    if (colon == std::string::npos) continue;
    host = origin.substr(0, colon);
    port = std::atoi(origin.c_str() + colon + 1);
  }
  for (;;) {
    const int fd = connect_to(host, static_cast<std::uint16_t>(port));
    if (fd >= 0) {
      write_all(fd, text);
      ::close(fd);
    }
    std::ofstream(dir / "forwarded", std::ios::app) << (fd >= 0 ? "sent\n" : "refused\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::canonical("/proc/self/exe").parent_path();
  nlohmann::json call;
  call["argv"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) call["argv"].push_back(argv[i]);
  const char* token = std::getenv("TUNNEL_TOKEN");
  call["token"] = token ? nlohmann::json(token) : nlohmann::json();
  call["pid"] = ::getpid();
  std::ofstream(dir / "calls.jsonl", std::ios::app) << call.dump() << "\n";

  nlohmann::json script = nlohmann::json::object();
  if (std::ifstream in(dir / "script.json"); in) script = nlohmann::json::parse(in, nullptr, false);
  if (!script.is_object()) script = nlohmann::json::object();

  for (const auto& line : script.value("lines", nlohmann::json::array())) {
    if (line.contains("wait_for"))
      while (!fs::exists(dir / line["wait_for"].get<std::string>()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (int ms = line.value("delay_ms", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::string text = line.value("text", "");
    if (line.contains("text_bytes"))
      for (int b : line["text_bytes"]) text += static_cast<char>(b);
    write_all(line.value("stream", "err") == "out" ? 1 : 2, text + "\n");
  }
  const long flood = script.value("flood_bytes", 0L);
  const std::string log_line = "2026-01-01T00:00:00Z INF Registered tunnel connection connIndex=0 location=test\n";
  for (long written = 0; written < flood; written += static_cast<long>(log_line.size())) {
    write_all(1, log_line);
    write_all(2, log_line);
  }
  if (flood > 0) std::ofstream(dir / "flooded") << "";
  if (script.contains("forward")) {
    const auto& f = script["forward"];
    std::vector<std::string> args(argv + 1, argv + argc);
    std::thread(forward, dir, std::move(args), f.value("text", ""), f.value("every_ms", 50)).detach();
  }
  if (script.contains("exit")) return script["exit"].get<int>();
  for (;;) ::pause();
}
