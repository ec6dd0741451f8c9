#pragma once
// A loopback HTTP/1.1 server for tests, with TLS by default. It listens on
// 127.0.0.1 on a port the OS picks, answers from scripted handlers and
// records every request. Its certificate comes from a CA made at test time;
// trust it with korv::http::set_ca_bundle_for_testing(certificates().ca_pem).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korv::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// PEM files of a CA and of a server certificate it signed for 127.0.0.1, ::1,
// localhost and *.releases.korvane.dev (reached through
// http::testing::set_resolve_overrides).
struct TestCertificates {
  std::filesystem::path ca_pem;
  std::filesystem::path server_cert_pem;
  std::filesystem::path server_key_pem;
};
// A fresh CA and server certificate in `folder`.
TestCertificates make_test_certificates(const std::filesystem::path& folder);
// The set every TLS LoopbackServer uses, made once per process.
const TestCertificates& test_certificates();

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;   // without "?"
  HeaderList headers;  // names in lower case
  std::string body;    // de-chunked
  std::optional<std::string> header(std::string_view lower_name) const;
};

struct ScriptedReply {
  int status = 200;
  HeaderList headers;
  std::string body;
  // This many "x" bytes follow the body without being held in memory.
  std::size_t filler_bytes = 0;
  // Pause before the status line.
  std::chrono::milliseconds delay{0};
  // Body pacing: pieces of this size (0: all at once) with a pause before each.
  std::size_t piece_size = 0;
  std::chrono::milliseconds piece_delay{0};
  // When valid, the body after its first piece waits until this is ready
  // (or the server stops): a download the test holds in the middle.
  std::shared_future<void> hold_after_first_piece;
  bool chunked = false;
  // Drop the connection instead of answering.
  bool hang_up = false;
  // Content-Length claims this many bytes more than the body, and the
  // connection closes after the body (a body shorter than announced).
  std::size_t short_by = 0;

  static ScriptedReply text(int status, std::string body, std::string content_type = "text/plain");
  static ScriptedReply json(int status, std::string body);
  static ScriptedReply redirect(int status, std::string location);
};

using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

class LoopbackServer {
 public:
  enum class Scheme { Https, Http };
  // Port 0: one the OS picks.
  explicit LoopbackServer(Scheme scheme = Scheme::Https, std::uint16_t port = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Exact method and path (without the query). Later routes replace earlier ones.
  void route(std::string method, std::string path, Handler handler);
  void route(std::string method, std::string path, ScriptedReply reply);
  // Everything no route matches; a plain 404 unless set.
  void fallback(Handler handler);

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT" (or http).
  std::string origin() const;
  std::string url(std::string_view path_and_query) const;

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Closes the listener and every connection; idempotent.
  void stop();

 private:
  struct Connection;
  void accept_loop();
  void serve(std::shared_ptr<Connection> connection);
  Handler handler_for(const RecordedRequest& request) const;
  bool pause(std::chrono::milliseconds duration);

  Scheme scheme_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  Handler fallback_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace korv::test
