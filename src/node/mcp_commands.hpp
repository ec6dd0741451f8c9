#pragma once
// MCP server status and memory health (relayed from the Node program as it
// answers), and the user's MCP server list under `mcpServers` in "config.json".
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::node {

Result<Json> get_mcp_status();
Result<Json> reload_mcp();
Result<Json> get_memory_health();
Result<Json> refresh_memory_health();

Result<std::string> save_mcp_servers(Json servers);
// The stored list; [] when there is no file, no key, or no readable document.
Result<Json> get_mcp_servers();

}  // namespace korv::node
