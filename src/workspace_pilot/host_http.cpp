#include "workspace_pilot/host_http.hpp"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "core/loopback_listeners.hpp"
#include "core/utf8_text.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "platform/http/http_client.hpp"

namespace korv::workspace_pilot {

namespace boundary = credentials::customer_account_boundary;

namespace {

constexpr std::string_view kInvalidAddress = "Invalid host address";
constexpr std::size_t kCustomerLimit = 65536;
constexpr std::size_t kHostLimit = std::size_t{32} << 20;
std::atomic<long long> g_limit_ms{12'000};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool ipv6_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.'; }

bool customer_path(std::string_view path) {
  return path.starts_with("/v1/customer/") || path.starts_with("/v1/customer-authority/");
}

bool method_token(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string HostAddress::origin() const {
  if (port) return fmt::format("{}://{}:{}", scheme, host, *port);
  return scheme + "://" + host;
}

Result<HostAddress> parse_host_address(std::string_view address) {
  // Only the plain ASCII form of an origin is taken: no white space, controls
  // or non-ASCII host names, and no backslashes that parsers read differently.
  for (char c : address) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '\\') return fail(std::string(kInvalidAddress));
  }
  std::size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail(std::string(kInvalidAddress));
  for (std::size_t i = 0; i < colon; ++i)
    if (!scheme_char(address[i], i == 0)) return fail(std::string(kInvalidAddress));
  HostAddress out;
  for (char c : address.substr(0, colon)) out.scheme += lower(c);
  std::string_view rest = address.substr(colon + 1);
  if (!rest.starts_with("//")) {
    if (out.scheme == "http" || out.scheme == "https") return fail(std::string(kInvalidAddress));
    return fail(std::string(kUseHttps));
  }
  rest.remove_prefix(2);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  if (authority.find('@') != std::string_view::npos) {
    if (authority.find('@') == 0 && authority.size() == 1) return fail(std::string(kInvalidAddress));
    return fail(std::string(kUseHttps));
  }
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(std::string(kInvalidAddress));
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail(std::string(kInvalidAddress));
      port = after.substr(1);
      has_port = true;
    }
    for (char c : host.substr(1, host.size() - 2))
      if (!ipv6_char(lower(c))) return fail(std::string(kInvalidAddress));
    if (host.size() < 4) return fail(std::string(kInvalidAddress));
  } else if (std::size_t p = authority.rfind(':'); p != std::string_view::npos) {
    host = authority.substr(0, p);
    port = authority.substr(p + 1);
    has_port = true;
  }
  if (host.empty()) return fail(std::string(kInvalidAddress));
  for (char c : host) out.host += lower(c);
  if (!authority.starts_with('['))
    for (char c : out.host)
      if (!name_char(c)) return fail(std::string(kInvalidAddress));

  if (has_port && !port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return fail(std::string(kInvalidAddress));
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return fail(std::string(kInvalidAddress));
    }
    bool is_default = (out.scheme == "https" && value == 443) || (out.scheme == "http" && value == 80);
    if (!is_default) out.port = static_cast<std::uint16_t>(value);
  }

  if (out.scheme == "http") {
    if (out.host != "127.0.0.1" && out.host != "[::1]") return fail(std::string(kUseHttps));
  } else if (out.scheme != "https") {
    return fail(std::string(kUseHttps));
  }
  if (!tail.empty() && tail != "/") return fail(std::string(kUseHttps));
  return out;
}

Result<std::string> endpoint(std::string_view address) {
  if (auto parsed = parse_host_address(address); !parsed) return fail(std::move(parsed.error()));
  while (address.ends_with('/')) address.remove_suffix(1);
  return std::string(address);
}

Result<std::string> customer_endpoint(std::string_view address) {
  auto parsed = parse_host_address(address);
  if (!parsed) return fail(std::move(parsed.error()));
  return parsed->origin();
}

Result<Json> http(const HostRequest& request, bool& refused_by_host) {
  refused_by_host = false;
  if (auto c = boundary::check(); !c) return fail(std::move(c.error()));
  auto address = parse_host_address(request.address);
  if (!address) return fail(std::move(address.error()));
  if (!method_token(request.method)) return fail("Unsupported request");

  const bool customer = customer_path(request.path);
  const auto limit = std::chrono::milliseconds(g_limit_ms.load());
  http::Request out;
  out.method = request.method;
  out.url = address->origin() + request.path;
  out.connect_timeout = limit;
  // No byte for the limit fails the wait for the status line and, once it
  // came, the body; the whole exchange gets both limits at most.
  out.idle_timeout = std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(limit));
  out.timeout = 2 * limit;
  out.follow_redirects = false;
  out.max_response_bytes = customer ? kCustomerLimit : kHostLimit;
  if (request.bearer) out.headers.emplace_back("Authorization", "Bearer " + *request.bearer);
  if (request.idempotency_key) out.headers.emplace_back("Idempotency-Key", *request.idempotency_key);
  if (request.body) {
    out.headers.emplace_back("Content-Type", "application/json");
    out.body = json::dump(*request.body);
  }

  // Plain HTTP goes to a loopback port only, and there only to a listener of
  // this user: a port our host left may since be held by another local user,
  // who must not get the tokens or see the call at all.
  if (address->scheme == "http" && !net::loopback_port_held_by(::geteuid(), address->port.value_or(80)))
    return fail(std::string(kHostUnavailable));
  if (auto c = boundary::check(); !c) return fail(std::move(c.error()));
  auto reply = http::perform(out);
  if (auto c = boundary::check(); !c) return fail(std::move(c.error()));
  if (!reply) {
    const auto& e = reply.error();
    if (e.kind == http::ErrorKind::TooLarge)
      return fail(customer ? "Customer response exceeded its size limit" : "Cannot read host response");
    // A request that cannot be built (a line break in a header value, such
    // as a request id) was never sent: the host is not at fault.
    if (e.kind == http::ErrorKind::InvalidRequest) return fail("Cannot create host connection");
    if (!e.response_started) return fail(std::string(kHostUnavailable));
    return fail(customer ? "Cannot read customer response" : "Cannot read host response");
  }

  std::string text;
  if (customer) {
    if (!utf8::is_valid_utf8(reply->body)) return fail("Invalid customer response encoding");
    text = std::move(reply->body);
  } else {
    text = utf8::utf8_lossy(reply->body);
  }
  if (auto c = boundary::check(); !c) return fail(std::move(c.error()));
  auto value = json::parse(text);
  if (!value) return fail("The host returned an invalid response");
  if (reply->status >= 200 && reply->status <= 299) return std::move(*value);
  std::string reason = "Host request rejected";
  if (value->is_object()) {
    auto error = value->find("error");
    if (error != value->end() && error->is_string()) {
      reason = error->get<std::string>();
      refused_by_host = true;
    }
  }
  return fail("{:03}: {}", reply->status, reason);
}

Result<Json> http(const HostRequest& request) {
  bool refused_by_host = false;
  return http(request, refused_by_host);
}

Result<Json> http(std::string_view address, std::string_view path, std::string_view method,
                  std::optional<std::string> bearer, std::optional<Json> body, std::optional<std::string> idempotency_key) {
  return http(HostRequest{std::string(address), std::string(path), std::string(method), std::move(bearer),
                          std::move(body), std::move(idempotency_key)});
}

namespace testing {
void set_time_limit(std::chrono::milliseconds limit) { g_limit_ms.store(limit.count() > 0 ? limit.count() : 12'000); }
}  // namespace testing

}  // namespace korv::workspace_pilot
