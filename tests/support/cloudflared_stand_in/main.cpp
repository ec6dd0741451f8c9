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
//                           lines) a connection to the port of --url that sends the
//                           text, then a line in "forwarded" beside itself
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
// Connects to 127.0.0.1 on the port of the --url argument and sends the
// text, again and again; each attempt done is a line in "forwarded".
void forward(const fs::path& dir, std::vector<std::string> args, std::string text, int every_ms) {
  int port = 0;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--url") port = std::atoi(args[i + 1].substr(args[i + 1].rfind(':') + 1).c_str());
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool reached = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (reached) write_all(fd, text);
    ::close(fd);
    std::ofstream(dir / "forwarded", std::ios::app) << (reached ? "sent\n" : "refused\n");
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
