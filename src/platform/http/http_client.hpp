#pragma once
// Outgoing HTTP(S) requests over libcurl. Redirects are not followed unless a
// request asks for it, bodies can be capped, and every failure comes back as
// readable text. TLS is always verified; a request may name the PEM file it
// trusts (Request::trust_pem), tests trust their own CA through
// set_ca_bundle_for_testing, and nothing else weakens it.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace korv::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Whole request, from connecting to the last body byte; zero means none.
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  // Fails the request once no byte arrived for this long (whole seconds);
  // zero means no such limit. Meant for long streamed responses.
  std::chrono::seconds idle_timeout{0};
  // A body longer than this fails the request and stops reading it.
  std::optional<std::size_t> max_response_bytes;
  bool follow_redirects = false;
  int max_redirects = 5;
  // Trust exactly the certificates of this PEM file for this request, in
  // place of the system's store (an installation's own service endpoints).
  std::optional<std::filesystem::path> trust_pem;
  // Judges each connection once it is made and before a byte is written (who
  // accepted it, say): a refusal closes it unused and fails the request with
  // a Refused error carrying the refusal's text. No proxy is used then, so
  // the connection judged is the one to the request's own host.
  std::function<Status(int connected_fd)> judge_connection;
};

struct Response {
  long status = 0;
  // The final response's headers in arrival order, names in lower case.
  Headers headers;
  std::string body;

  // The first value of a header, by its lower-case name.
  std::optional<std::string> header(std::string_view lower_name) const;
};

enum class ErrorKind {
  InvalidRequest,  // bad URL, scheme other than http/https, bad method
  Connect,         // name resolution, refused or failed connection
  Tls,             // handshake or certificate verification failed
  Timeout,         // a time-out fired (see Error::response_started)
  TooLarge,        // body over max_response_bytes
  Aborted,         // the streaming callback asked to stop
  ShortBody,       // the connection ended before the announced Content-Length
  Transfer,        // any other failure while sending or receiving
  Refused,         // Request::judge_connection refused the connection made
};

struct Error {
  ErrorKind kind = ErrorKind::Transfer;
  std::string message;
  // True once the status line and headers of the final response arrived, so
  // a caller can tell "no answer" from "the body could not be read".
  bool response_started = false;
  long status = 0;
};

// Blocking request that keeps the whole body.
std::expected<Response, Error> perform(const Request& request);
// The same with the error reduced to its text.
Result<Response> send(const Request& request);

// The same, judging the head first: a head that `accept` refuses ends the
// request before any of its body is read (an Aborted error that carries the
// status), so an error status is answered however slowly its body comes.
std::expected<Response, Error> perform_accepting(const Request& request,
                                                 const std::function<bool(const Response& head)>& accept);

// Streamed request: on_head (optional) sees status and headers before the
// body and may refuse it by returning false; on_chunk gets every piece of
// the body as it arrives and stops the transfer by returning false (the
// result is then an Aborted error); keep_going (optional) is asked about
// once a second even while nothing arrives, and false stops it the same way.
// The returned response has an empty body.
struct StreamHandlers {
  std::function<bool(const Response& head)> on_head;
  std::function<bool(std::string_view chunk)> on_chunk;
  std::function<bool()> keep_going;
};
std::expected<Response, Error> perform_streamed(const Request& request, const StreamHandlers& handlers);
Result<Response> send_streamed(const Request& request, const StreamHandlers& handlers);

// The standard reason phrase of a status code ("Unauthorized"); empty when unknown.
std::string_view reason_phrase(long status);
// The code and, when it has one, a blank and its reason phrase: "503 Service
// Unavailable", "599".
std::string status_text(long status);

// Trust exactly the certificates in this PEM file for every later request in
// the process (nullopt restores the system's store). For tests only.
void set_ca_bundle_for_testing(std::optional<std::filesystem::path> pem_file);

namespace testing {
// Connect every later request for host:port to this address instead of
// resolving the name (curl's "host:port:address" entries; an empty list
// ends it), so a test can answer for a real host name on loopback.
void set_resolve_overrides(std::vector<std::string> entries);
}  // namespace testing

}  // namespace korv::http
