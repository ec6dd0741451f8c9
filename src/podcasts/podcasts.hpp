#pragma once
// Podcast browsing: one JSON-RPC 2.0 `tools/call` request per call, POSTed
// to the podcast MCP server, whose tool result is the answer. The user's MCP
// server list can switch the server off.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::podcasts {

// The server's entry in the MCP server list and the name it is shown under.
inline constexpr std::string_view kServerId = "korvane-podcasts";
inline constexpr std::string_view kDisplayName = "Korvane Podcasts";

// The request for an action (the tool's name) and its query, or
// "Unsupported podcast request".
Result<Json> request(std::string_view action, std::string_view query);

// Sends the request to the podcast server and picks the answer out of the reply.
Result<Json> browse(std::string_view action, std::string_view query);

// Whether an MCP server list (`mcpServers` of the configuration) lets the
// call through: a matching entry switched off anywhere refuses it.
Status gate(const Json& servers, std::string_view endpoint);

// The command: the gate, then browse.
Result<Json> podcast_browse(const std::string& action, const std::optional<std::string>& query);

}  // namespace korv::podcasts
