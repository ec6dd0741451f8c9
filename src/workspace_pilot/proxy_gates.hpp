#pragma once
// Which shared-business requests may leave this computer: the fixed list of
// record resources the request proxy forwards, and each resource's gates over
// the host's capabilities document, the caller's role and the request.
//
// The gates are data: an ordered table of rows, each naming its resources, a
// Needs test (what the host must offer), an Allowed test (which method, id
// and role combinations pass) and the message of a refusal. A request runs
// through its resource's rows in table order and the first failing row's
// message is the answer, so the order of the rows decides which message wins.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::workspace_pilot {

inline constexpr std::size_t kProxyResourceCount = 113;
extern const std::array<std::string_view, kProxyResourceCount> PROXY_RESOURCES;

// Exact, whole-name, case-sensitive.
bool is_proxy_resource(std::string_view resource);

struct GateRequest {
  std::string_view resource;
  std::string_view method;  // "GET", "POST", "PATCH" or "DELETE"
  const std::optional<std::string>& record_id;
  const std::optional<Json>& body;
  const Json& capabilities;
};

// Passes, or the message of the first row that refuses.
Status apply_gates(const GateRequest& request);

// Whether any row names the resource (the resources without rows pass).
bool has_gate_rows(std::string_view resource);

}  // namespace korv::workspace_pilot
