/*
 * Runs a scripted HTTP/1.1 server on the loopback address, over TLS or plain TCP, with
 * certificates it makes itself. One acceptor thread takes clients and gives each a worker thread,
 * which parses a request, looks up its handler, records the request and writes the reply, then
 * reads the next request from the same connection. mutex_ guards the handlers, the recorded
 * requests, the connection and worker lists and stopping_; changed_ announces new requests and the
 * stop. Stopping ends the acceptor first, then the workers, and only then do the descriptors and
 * the TLS context go.
 */
#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace korv::test {
namespace {

// Takes the oldest entry of this thread's OpenSSL error queue as the detail, so it fits only right
// after a failed OpenSSL call.
[[noreturn]] void die(const std::string& what) {
  char buffer[256] = "";
  ERR_error_string_n(ERR_get_error(), buffer, sizeof buffer);
  throw std::runtime_error(what + ": " + buffer);
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) die("EC key generation failed");
  return key;
}

// The context names subject and issuer because "hash" and "keyid" are computed from their keys.
// X509_add_ext stores a copy, so the extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) die("certificate extension failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed: its own name becomes the issuer name and its
// own key signs. The public key must be set before the extensions, since the subject key
// identifier is a hash of it.
CertPtr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  CertPtr cert(X509_new(), &X509_free);
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past keeps the certificate valid for a client whose clock runs
  // slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  if (ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost,DNS:*.releases.korvane.dev");
    // Copied from the issuer's subject key identifier, so the CA needs that extension before it
    // can sign a server certificate.
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's size, and 0 means failure.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) die("certificate signing failed");
  return cert;
}

// The callback gets the open file and returns whether it wrote. The file is closed before a
// failure is thrown, so neither outcome leaks it.
template <class Write>
void write_pem(const std::filesystem::path& path, Write write) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) throw std::runtime_error("cannot write " + path.string());
  const bool ok = write(file);
  std::fclose(file);
  if (!ok) die("PEM write failed");
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Bounds what take_line buffers while it looks for a line end. With 65,536 bytes and no line end
// it reads once more; with 65,537 it gives up.
constexpr std::size_t kMaxHead = 64 * 1024;

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  auto ca_key = make_key();
  auto ca = make_cert(ca_key.get(), "Loopback Test CA", nullptr, nullptr, 1, true);
  auto server_key = make_key();
  // Signed with the CA's key, so a client that trusts ca.pem accepts it. The serials 1 and 2 keep
  // the issuer's certificates distinct.
  auto server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
  TestCertificates out{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
  write_pem(out.ca_pem, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
  write_pem(out.server_cert_pem, [&](FILE* f) { return PEM_write_X509(f, server.get()) == 1; });
  // The null cipher writes the key unencrypted, so the server can load it without a passphrase.
  write_pem(out.server_key_pem,
            [&](FILE* f) { return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1; });
  return out;
}

const TestCertificates& test_certificates() {
  // Both statics are initialized once, even when several threads call first. The folder is static
  // too, so it lasts as long as the paths that point into it.
  static TempDir folder("korv-test-ca");
  static const TestCertificates certificates = make_test_certificates(folder.path());
  return certificates;
}

// Names were lowered while parsing and are compared exactly, so a name passed with capitals finds
// nothing. Of repeated headers the first one wins.
std::optional<std::string> RecordedRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

ScriptedReply ScriptedReply::text(int status, std::string body, std::string content_type) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  reply.body = std::move(body);
  return reply;
}

ScriptedReply ScriptedReply::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

ScriptedReply ScriptedReply::redirect(int status, std::string location) {
  ScriptedReply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

// One accepted client: the socket and, with TLS, its session.
struct LoopbackServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buffer;  // bytes read but not yet parsed

  // The session goes before its socket. SSL_set_fd does not hand over ownership of the descriptor,
  // so it is closed separately.
  ~Connection() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  // Some bytes, or false at end of stream / error.
  bool read_more() {
    char chunk[16 * 1024];
    if (ssl) {
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      if (ssl) {
        // SSL_write takes an int length, so a large body goes out in calls of at most 1 MiB.
        const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
      } else {
        // A send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
        // client into an error return; the TLS branch relies on SIGPIPE being ignored instead.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  // Exactly `count` bytes from the buffer, reading as needed.
  std::optional<std::string> take(std::size_t count) {
    while (buffer.size() < count) {
      if (!read_more()) return std::nullopt;
    }
    // Bytes past `count` stay buffered: they may be the next chunk or the next request on this
    // connection.
    std::string out = buffer.substr(0, count);
    buffer.erase(0, count);
    return out;
  }

  // Returns the line without its CRLF, so an empty string is a blank line, while nullopt means the
  // stream ended or the line grew too long.
  std::optional<std::string> take_line() {
    while (true) {
      if (const auto end = buffer.find("\r\n"); end != std::string::npos) {
        std::string line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return line;
      }
      if (buffer.size() > kMaxHead || !read_more()) return std::nullopt;
    }
  }
};

LoopbackServer::LoopbackServer(Scheme scheme, std::uint16_t port) : scheme_(scheme) {
  // A client that hangs up mid-body must not kill the test program.
  std::signal(SIGPIPE, SIG_IGN);
  if (scheme_ == Scheme::Https) {
    const auto& certs = test_certificates();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) die("SSL_CTX_new");
    if (SSL_CTX_use_certificate_file(ctx, certs.server_cert_pem.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, certs.server_key_pem.c_str(), SSL_FILETYPE_PEM) != 1) {
      // A constructor that throws does not run the destructor, so the context is freed here.
      SSL_CTX_free(ctx);
      die("loading the test server certificate");
    }
    ssl_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  // Reads back the bound address, because with port 0 the number is known only after bind.
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // The thread starts last, since it uses both descriptors at once. The socket already listens, so
  // a client may connect as soon as the constructor returns.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  // The workers use the TLS context, so they must have ended before it is released.
  stop();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

// Must not run inside a handler: handlers run on worker threads, and stop joins those.
void LoopbackServer::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Shutting the sockets down wakes workers blocked on reads or writes. The descriptors are
    // still open here, because connections_ holds a reference to every connection it was given.
    for (const auto& connection : connections_) ::shutdown(connection->fd, SHUT_RDWR);
  }
  changed_.notify_all();
  const std::uint64_t one = 1;
  // Makes wake_fd_ readable, which ends the acceptor's endless poll.
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // With the acceptor joined, no further worker can appear. They are joined outside the lock
    // because they need mutex_ to finish.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::string LoopbackServer::origin() const {
  return fmt::format("{}://127.0.0.1:{}", scheme_ == Scheme::Https ? "https" : "http", port_);
}

// The two parts are simply joined, so the path needs its leading slash.
std::string LoopbackServer::url(std::string_view path_and_query) const { return origin() + std::string(path_and_query); }

void LoopbackServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_.insert_or_assign({std::move(method), std::move(path)}, std::move(handler));
}

void LoopbackServer::route(std::string method, std::string path, ScriptedReply reply) {
  // The handler returns a copy per request, but copies of hold_after_first_piece share one state,
  // so a single release frees them together.
  route(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void LoopbackServer::fallback(Handler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts from the server's start, not from this call; returns false when the timeout passes first.
bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Returns a copy, so the handler runs without mutex_ and may itself call route or requests. An
// exact route beats the fallback, which beats the 404.
Handler LoopbackServer::handler_for(const RecordedRequest& request) const {
  std::lock_guard lock(mutex_);
  if (auto it = routes_.find({request.method, request.path}); it != routes_.end()) return it->second;
  if (fallback_) return fallback_;
  return [](const RecordedRequest&) { return ScriptedReply::text(404, "not found"); };
}

// Sleeps, waking early when the server stops; false once stopping.
bool LoopbackServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // A zero duration does not wait at all and only reports whether the server is stopping.
  if (duration.count() > 0) changed_.wait_for(lock, duration, [&] { return stopping_; });
  return !stopping_;
}

void LoopbackServer::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    // Checking stopping_ and listing the connection under one lock leaves no gap: stop either
    // finds the connection in the list or this check sees the stop.
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // the connection closes with its last reference
    connections_.push_back(connection);
    workers_.emplace_back([this, connection] { serve(connection); });
  }
}

void LoopbackServer::serve(std::shared_ptr<Connection> connection) {
  auto& c = *connection;
  // However serving ends, the client sees the connection close now.
  struct HangUp {
    Connection& c;
    ~HangUp() {
      // Sends the TLS close notice, which is valid only once the handshake has finished. The
      // socket shutdown after it is what ends the connection, as connections_ still keeps the
      // descriptor open.
      if (c.ssl && SSL_is_init_finished(c.ssl)) SSL_shutdown(c.ssl);
      ::shutdown(c.fd, SHUT_RDWR);
    }
  } hang_up{c};
  if (ssl_ctx_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(c.ssl, c.fd);
    if (SSL_accept(c.ssl) != 1) {
      ERR_clear_error();
      return;  // e.g. the client did not trust the certificate
    }
  }
  while (true) {
    RecordedRequest request;
    const auto request_line = c.take_line();
    if (!request_line || request_line->empty()) return;
    {
      // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, giving the target "/a?x=1", the path
      // "/a" and the query "x=1".
      const auto first = request_line->find(' ');
      const auto second = request_line->find(' ', first + 1);
      if (first == std::string::npos || second == std::string::npos) return;
      request.method = request_line->substr(0, first);
      request.target = request_line->substr(first + 1, second - first - 1);
      const auto question = request.target.find('?');
      request.path = request.target.substr(0, question);
      if (question != std::string::npos) request.query = request.target.substr(question + 1);
    }
    while (true) {
      const auto line = c.take_line();
      if (!line) return;
      if (line->empty()) break;
      const auto colon = line->find(':');
      if (colon == std::string::npos) return;
      request.headers.emplace_back(lower(trim(std::string_view(*line).substr(0, colon))),
                                   std::string(trim(std::string_view(*line).substr(colon + 1))));
    }
    // Answered before the body is read, because such a client may hold the body back until it sees
    // this line.
    if (lower(request.header("expect").value_or("")) == "100-continue" && !c.write_all("HTTP/1.1 100 Continue\r\n\r\n")) {
      return;
    }
    if (lower(request.header("transfer-encoding").value_or("")) == "chunked") {
      while (true) {
        const auto size_line = c.take_line();
        if (!size_line) return;
        // Chunk sizes are hexadecimal, so "1a" means 26 bytes.
        const std::size_t size = std::stoul(*size_line, nullptr, 16);
        if (size == 0) {
          while (true) {  // trailers up to the blank line
            const auto trailer = c.take_line();
            if (!trailer) return;
            if (trailer->empty()) break;
          }
          break;
        }
        // Takes the CRLF that ends the chunk as well, but only `size` bytes join the body.
        const auto piece = c.take(size + 2);
        if (!piece) return;
        request.body.append(*piece, 0, size);
      }
    } else if (const auto length = request.header("content-length")) {
      const auto body = c.take(std::stoul(*length));
      if (!body) return;
      request.body = *body;
    }

    const Handler handler = handler_for(request);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so a test can see a request whose reply is still
      // delayed, held or dropped.
      requests_.push_back(request);
    }
    changed_.notify_all();
    const ScriptedReply reply = handler(request);
    if (!pause(reply.delay) || reply.hang_up) return;

    const bool head_only = request.method == "HEAD";
    const std::size_t body_size = reply.body.size() + reply.filler_bytes;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
    for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
    if (reply.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      // With a 3-byte body, 10 filler bytes and short_by 5, this announces 18 bytes while 13 are
      // sent.
      head += fmt::format("Content-Length: {}\r\n", body_size + reply.short_by);
    }
    head += "\r\n";
    if (!c.write_all(head)) return;
    // A HEAD reply carries the same headers but no body, and the connection goes on to the next
    // request.
    if (head_only) continue;

    // The body, in pieces when asked (one chunk each when chunked), written
    // in blocks of at most 1 MiB with the filler generated as it goes.
    constexpr std::size_t kBlock = 1 << 20;
    const std::string filler_block(std::min(kBlock, std::max<std::size_t>(reply.filler_bytes, 1)), 'x');
    // Treats body and filler as one run of offsets. With a 5-byte body and 10 filler bytes, the
    // range 3 to 9 writes 2 body bytes, then 4 filler bytes.
    auto write_range = [&](std::size_t from, std::size_t to) {
      for (std::size_t at = from; at < to;) {
        std::string_view block;
        if (at < reply.body.size()) {
          block = std::string_view(reply.body).substr(at, std::min({kBlock, to - at, reply.body.size() - at}));
        } else {
          block = std::string_view(filler_block).substr(0, std::min(filler_block.size(), to - at));
        }
        if (!c.write_all(block)) return false;
        at += block.size();
      }
      return true;
    };
    // Ten bytes in pieces of 4 go out as 4, 4 and 2. Without a piece size the whole body is one
    // piece.
    const std::size_t piece = reply.piece_size > 0 ? reply.piece_size : std::max<std::size_t>(body_size, 1);
    for (std::size_t sent = 0; sent < body_size;) {
      if (reply.piece_size > 0 && !pause(reply.piece_delay)) return;
      const std::size_t size = std::min(piece, body_size - sent);
      if (reply.chunked && !c.write_all(fmt::format("{:x}\r\n", size))) return;
      if (!write_range(sent, sent + size)) return;
      if (reply.chunked && !c.write_all("\r\n")) return;
      if (sent == 0 && reply.hold_after_first_piece.valid()) {
        // Checks every 10 ms so that a stop is noticed while the test still holds the future.
        while (reply.hold_after_first_piece.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
          if (!pause(std::chrono::milliseconds(0))) return;
      }
      sent += size;
    }
    if (reply.chunked && !c.write_all("0\r\n\r\n")) return;
    // The client still expects the missing bytes, so closing is what shows it the body was cut
    // short.
    if (reply.short_by > 0) return;
    if (lower(request.header("connection").value_or("")) == "close") return;
  }
}

}  // namespace korv::test
