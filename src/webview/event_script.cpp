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

BatchReceipts::BatchReceipts(std::vector<PendingEvent>& batch) {
  for (auto& e : batch)
    if (e.delivered) receipts_.push_back(std::move(e.delivered));
}

BatchReceipts::~BatchReceipts() {
  for (auto& r : receipts_) r();
}

namespace {

constexpr std::string_view kScriptHead = "window.__KORV_DELIVER__&&window.__KORV_DELIVER__('[";
constexpr std::string_view kScriptTail = "]');";

// One event as [name, payload] inside the script's single-quoted literal.
void append_event(std::string& script, const PendingEvent& e) {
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

}  // namespace

// A batch goes as JSON texts, [[name, payload], ...], in string literals that
// the page hands to JSON.parse once each: parsing JSON is much cheaper for the
// page than compiling the same data as script, and JSON.parse keeps a
// "__proto__" key an ordinary member.
std::vector<std::string> delivery_scripts(const std::vector<PendingEvent>& batch, std::size_t max_bytes) {
  std::vector<std::string> scripts;
  std::string script;
  std::string one;
  for (const auto& e : batch) {
    one.clear();
    append_event(one, e);
    if (!script.empty() && script.size() + 1 + one.size() + kScriptTail.size() > max_bytes) {
      script += kScriptTail;
      scripts.push_back(std::move(script));
      script.clear();
    }
    if (script.empty()) {
      script += kScriptHead;
    } else {
      script += ',';
    }
    script += one;
  }
  if (!script.empty()) {
    script += kScriptTail;
    scripts.push_back(std::move(script));
  }
  return scripts;
}

}  // namespace korv::webview
