#pragma once
// Every exchange with a workspace host or the customer authority: one
// blocking request function, and the one rule every host address passes.
//
// An address is checked by one parse, and the request URL is built from
// that parse's parts, so the client never reads the raw text differently.
// Failures are texts; those that stand for an HTTP status begin with the
// code and a colon ("401: ...") and callers branch on that prefix. A plain
// HTTP (loopback) address is called only while listeners of this user alone
// hold its port; any other holder gets no call: the host is unavailable.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::workspace_pilot {

inline constexpr std::string_view kHostUnavailable =
    "Host unavailable. Check that it is running; no local fallback was used.";
inline constexpr std::string_view kUseHttps = "Use HTTPS for another computer, or a loopback address for this computer";

// The parts of an accepted address.
struct HostAddress {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; IPv6 literals with their brackets
  std::optional<std::uint16_t> port;  // absent or the scheme's default: none
  // scheme://host[:port], the port only when it is not the default.
  std::string origin() const;
};

// The parse behind endpoint(); the same messages.
Result<HostAddress> parse_host_address(std::string_view address);
// The address as typed without its trailing "/"s, or a message.
Result<std::string> endpoint(std::string_view address);
// The address's origin, re-spelled (lower-case host, default port dropped).
Result<std::string> customer_endpoint(std::string_view address);

struct HostRequest {
  std::string address;
  std::string path;  // begins with "/"
  std::string method = "GET";
  std::optional<std::string> bearer;
  std::optional<Json> body;
  std::optional<std::string> idempotency_key;
};

// The reply's JSON for a 2xx status, else a message.
Result<Json> http(const HostRequest& request);
// The same; `refused_by_host` tells a refusal in a workspace host's own form
// (an error status with a JSON object whose `error` is text) from every
// other failure: no answer, or an answer of some other program.
Result<Json> http(const HostRequest& request, bool& refused_by_host);
// Positional form: address, path, method, bearer, body, idempotency key.
Result<Json> http(std::string_view address, std::string_view path, std::string_view method,
                  std::optional<std::string> bearer = std::nullopt, std::optional<Json> body = std::nullopt,
                  std::optional<std::string> idempotency_key = std::nullopt);

namespace testing {
// Replaces the 12-second limits (zero restores them).
void set_time_limit(std::chrono::milliseconds limit);
}  // namespace testing

}  // namespace korv::workspace_pilot
