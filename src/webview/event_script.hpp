#pragma once
// Events travel to the page as one script per batch, in emission order.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korv::webview {

struct PendingEvent {
  std::string name;
  std::string payload_json;
};

// Event names: non-empty, letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name);
// Whether the payload is one well-formed JSON value (UTF-8 checked).
bool valid_event_payload(std::string_view json);

// The script that hands the batch to the page's listeners. Every name and
// payload must have passed the checks above.
std::string delivery_script(const std::vector<PendingEvent>& batch);

}  // namespace korv::webview
