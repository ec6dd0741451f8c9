#include "continuous_ops/auto_ops_calls.hpp"

#include <exception>

#include "node/node_api.hpp"

namespace korv::continuous_ops {
namespace {

constexpr std::string_view kParseContext = "Failed to parse Auto Ops response";
constexpr std::string_view kUnknown = "Unknown Auto Ops error";

// The body's own failure (an escaping exception) as this subsystem words it.
template <class Fn>
Result<Json> guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return fail("Auto Ops worker failed: {}", e.what());
  }
}

}  // namespace

Result<Json> parse_data(std::string reply) {
  auto doc = json::parse(reply);
  if (!doc) return fail("{}: {}", kParseContext, doc.error());
  if (doc->is_object()) {
    if (auto success = doc->find("success"); success != doc->end() && success->is_boolean() && success->get<bool>()) {
      auto data = doc->find("data");
      return data == doc->end() ? Json() : std::move(*data);
    }
    if (auto error = doc->find("error"); error != doc->end() && error->is_string()) return fail(error->get<std::string>());
  }
  return fail(std::string(kUnknown));
}

Result<Json> node(std::vector<std::string> args) {
  return guarded([&]() -> Result<Json> {
    auto reply = node::run_node_api(std::move(args));
    if (!reply) return fail(std::move(reply.error()));
    return parse_data(std::move(*reply));
  });
}

Result<Json> call_json(std::string method, const Json& request) {
  return guarded([&]() -> Result<Json> {
    std::string text;
    try {
      text = json::dump(request);
    } catch (const std::exception& e) {
      return fail("Failed to serialize Auto Ops request: {}", e.what());
    }
    // The request file is gone before the reply is looked at.
    auto reply = node::run_node_api({std::move(method), std::move(text)}, {{1, node::Road::Long}});
    if (!reply) return fail(std::move(reply.error()));
    return parse_data(std::move(*reply));
  });
}

Result<Json> continuous_ops_run_now(AppHandle& app) {
  auto data = node({"continuous-ops-worker-cycle"});
  if (data && data->is_object()) {
    if (auto dialogue = data->find("dialogue"); dialogue != data->end() && !dialogue->is_null())
      app.emit("continuous-ops-dialogue", json::dump(*dialogue));
  }
  return data;
}

Result<Json> continuous_ops_supervisor_tick() { return node({"continuous-ops-supervisor-tick"}); }

Result<Json> continuous_ops_snapshot(std::optional<std::string> business_id) {
  return node({"continuous-ops-snapshot", business_id.value_or("")});
}

}  // namespace korv::continuous_ops
