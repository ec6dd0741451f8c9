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

bool valid_event_payload(std::string_view json) { return nlohmann::json::accept(json); }

// The batch goes as one JSON text, [[name, payload], ...], in a string
// literal that the page hands to JSON.parse once: parsing JSON is much
// cheaper for the page than compiling the same data as script, and JSON.parse
// keeps a "__proto__" key an ordinary member.
std::string delivery_script(const std::vector<PendingEvent>& batch) {
  std::size_t size = 64;
  for (const auto& e : batch) size += e.name.size() + e.payload_json.size() + 8;
  std::string script;
  script.reserve(size + size / 8);
  script += "window.__KORV_DELIVER__&&window.__KORV_DELIVER__('[";
  bool first = true;
  for (const auto& e : batch) {
    if (!first) script += ',';
    first = false;
    script += "[\"";
    script += e.name;  // checked: nothing to escape
    script += "\",";
    const auto& json = e.payload_json;
    for (std::size_t i = 0; i < json.size(); ++i) {
      const char c = json[i];
      switch (c) {
        case '\'': script += "\\'"; break;
        case '\\': script += "\\\\"; break;
        case '\n': script += "\\n"; break;
        case '\r': script += "\\r"; break;
        case '\xE2':
          // U+2028 and U+2029 end a line in older script parsers.
          if (i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            script += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
            break;
          }
          script += c;
          break;
        default: script += c;
      }
    }
    script += ']';
  }
  script += "]');";
  return script;
}

}  // namespace korv::webview
