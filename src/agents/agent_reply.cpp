#include "agents/agent_reply.hpp"

#include "node/api_response.hpp"

namespace korv::agents {

Result<Json> reply_data(const Result<std::string>& out) {
  if (!out) return fail(out.error());
  return node::unwrap_json(*out, node::kParseResponse);
}

}  // namespace korv::agents
