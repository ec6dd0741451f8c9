#pragma once
// The request proxy: while a business is connected to a Team workspace host,
// the frontend reads and writes its records only through this one command.
// The saved connection is reloaded and the capabilities fetched for every
// request; a refused or failed request is a message, never an answer from
// (or a copy into) local data.
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "workspace_pilot/connections.hpp"

namespace korv::workspace_pilot {

struct ProxyRequest {
  std::string business_id;
  std::string workspace_id;
  std::string resource;
  std::string method;
  std::optional<std::string> record_id;
  std::optional<Json> body;
  std::optional<std::string> request_id;
  std::optional<std::string> expected_binding;
};

// The host's answer (any JSON), the capabilities document, or for a POST to
// "invitations" the invitation object the recipient will use.
Result<Json> pilot_request(const ProxyRequest& request);

// The invitation a new invitation's recipient uses, from the host's answer
// to POST "invitations": a customer invitation (checked whole) when the
// capabilities carry a customer binding, else a plain one.
Result<Json> invitation_for(const Connection& connection, const Json& capabilities, const Json& answer);

}  // namespace korv::workspace_pilot
