#pragma once
// The download-source hand-off: the vendor's download-connect page, opened in
// the default browser with a loopback port and a one-time state in its
// fragment, sends the attribution it recorded back to a one-shot listener.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::signup_attribution {

struct HandoffOptions {
  // The vendor's web site; the page is "/connect-download.html" below it.
  std::string site = "https://korvane.com";
  std::chrono::milliseconds wait{60'000};        // no valid request by then: "unavailable"
  std::chrono::milliseconds io_timeout{2'000};   // per connection, reading and writing
  std::chrono::milliseconds poll{50};            // between accept attempts
  // The wall clock in milliseconds since the Unix epoch (UTC); the system clock when empty.
  std::function<std::int64_t()> now_ms;
};

// One hand-off: blocks for up to `wait`. The result record holds `status`
// ("received", "no_source", "expired", "unavailable"), `captured_at` and the
// source keys taken.
Result<Json> receive(const HandoffOptions& options);
// The IPC command `collect_signup_attribution`.
Result<Json> receive();

// Milliseconds since the Unix epoch of an RFC 3339 date-time with an offset.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);
// "%41" -> "A"; anything else, "+" and a lone "%" included, stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace korv::signup_attribution
