#include "webview/event_script.hpp"

#include <nlohmann/json.hpp>

namespace korv::webview {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

// A JSON value is a JavaScript expression with one exception: in an object
// literal "__proto__" sets the prototype instead of making a member. Such
// payloads go through JSON.parse.
void append_payload(std::string& script, const std::string& json) {
  if (json.find("__proto__") == std::string::npos) {
    script += json;
    return;
  }
  script += "JSON.parse(\"";
  for (char c : json) {
    switch (c) {
      case '"': script += "\\\""; break;
      case '\\': script += "\\\\"; break;
      case '\n': script += "\\n"; break;
      case '\r': script += "\\r"; break;
      case '\t': script += "\\t"; break;
      default: script += c;
    }
  }
  script += "\")";
}

}  // namespace

bool valid_event_payload(std::string_view json) { return nlohmann::json::accept(json); }

std::string delivery_script(const std::vector<PendingEvent>& batch) {
  std::size_t size = 64;
  for (const auto& e : batch) size += e.name.size() + e.payload_json.size() + 8;
  std::string script;
  script.reserve(size);
  script += "window.__KORV_DELIVER__&&window.__KORV_DELIVER__([";
  bool first = true;
  for (const auto& e : batch) {
    if (!first) script += ',';
    first = false;
    script += "[\"";
    script += e.name;
    script += "\",";
    append_payload(script, e.payload_json);
    script += ']';
  }
  script += "]);";
  return script;
}

}  // namespace korv::webview
