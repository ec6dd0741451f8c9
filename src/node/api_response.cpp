#include "node/api_response.hpp"

namespace korv::node {

Status unwrap_ok(std::string_view reply, std::string_view parse_context) {
  auto envelope = read_envelope<Json>(reply);
  if (!envelope) return fail("{}: {}", parse_context, envelope.error());
  if (envelope->success) return {};
  if (envelope->error) return fail(std::move(*envelope->error));
  return fail(std::string(kUnknownError));
}

Result<Json> unwrap_json(std::string_view reply, std::string_view parse_context, std::string_view fallback) {
  auto doc = json::parse(reply, json::ReadOptions{.positions = true});
  if (!doc) return parse_context.empty() ? fail(std::move(doc.error())) : fail("{}: {}", parse_context, doc.error());
  if (doc->is_object()) {
    auto success = doc->find("success");
    if (success != doc->end() && success->is_boolean() && success->get<bool>()) {
      auto data = doc->find("data");
      return data == doc->end() ? Json() : std::move(*data);
    }
    auto error = doc->find("error");
    if (error != doc->end() && error->is_string()) return fail(error->get<std::string>());
  }
  return fail(std::string(fallback));
}

}  // namespace korv::node
