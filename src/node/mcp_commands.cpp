#include "node/mcp_commands.hpp"

#include "data/config_store.hpp"
#include "data/text_file.hpp"
#include "node/node_api.hpp"

namespace korv::node {
namespace {

// The reply document as the Node program printed it; nothing is unwrapped.
Result<Json> relay(std::string method) {
  auto out = run_node_api({method});
  if (!out) return fail(std::move(out.error()));
  auto doc = json::parse(*out);
  if (!doc) return fail("Failed to parse {} response: {}", method, doc.error());
  return std::move(*doc);
}

}  // namespace

Result<Json> get_mcp_status() { return relay("mcp-status"); }
Result<Json> reload_mcp() { return relay("mcp-reload"); }
Result<Json> get_memory_health() { return relay("memory-health"); }
Result<Json> refresh_memory_health() { return relay("memory-health-refresh"); }

Result<std::string> save_mcp_servers(Json servers) {
  auto saved = data::update_config_steps([&](Json& config) -> Status {
    if (config.is_null()) config = Json::object();
    // Any other kind of document is left as it is.
    if (!config.is_object()) return fail(std::string(data::kConfigNotObject));
    config["mcpServers"] = std::move(servers);
    return {};
  });
  if (!saved) {
    const auto& e = saved.error();
    if (e.step == data::ConfigStep::Read || e.step == data::ConfigStep::Parse)
      return fail("Failed to read config: {}", e.message);
    return fail("Failed to write config: {}", e.message);
  }
  return std::string("MCP servers saved");
}

Result<Json> get_mcp_servers() {
  auto path = data::get_config_path();
  if (!path) return fail(std::move(path.error()));
  // Bounded, and a FIFO in its place fails at once rather than holding the window.
  auto text = data::read_text_if_exists(*path);
  if (!text) return fail("Failed to read config: {}", text.error());
  if (!*text) return Json::array();
  std::string_view body = **text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  // A document that does not parse lists no servers (reading changes nothing).
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return Json::array();
  auto it = doc->find("mcpServers");
  if (it == doc->end()) return Json::array();
  return std::move(*it);
}

}  // namespace korv::node
