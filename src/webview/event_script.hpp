#pragma once
// Events travel to the page as one script per batch, in emission order.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korv::webview {

struct PendingEvent {
  std::string name;
  std::string payload_json;
  // Runs once the event has reached the pages, or was dropped.
  std::function<void()> delivered;
};

// The receipts of one batch's events, run in order when the last holder
// goes: each script of the batch holds it until every page has run it.
class BatchReceipts {
 public:
  explicit BatchReceipts(std::vector<PendingEvent>& batch);  // takes them
  ~BatchReceipts();
  BatchReceipts(const BatchReceipts&) = delete;
  BatchReceipts& operator=(const BatchReceipts&) = delete;

 private:
  std::vector<std::function<void()>> receipts_;
};

// The largest script a batch goes in: WebKit copies a script whole and can
// fail on a huge one, so a large batch goes as several.
inline constexpr std::size_t kMaxDeliveryScript = std::size_t{256} << 10;

// Event names: non-empty, letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name);
// Whether the payload is one well-formed JSON value (UTF-8 checked).
bool valid_event_payload(std::string_view json);

// The scripts that hand the batch to the page's listeners, in order, each at
// most `max_bytes` long unless one event alone is longer. Every name and
// payload must have passed the checks above.
std::vector<std::string> delivery_scripts(const std::vector<PendingEvent>& batch,
                                          std::size_t max_bytes = kMaxDeliveryScript);

}  // namespace korv::webview
