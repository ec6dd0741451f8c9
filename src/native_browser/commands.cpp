#include "dispatch/command_table.hpp"
#include "native_browser/native_browser.hpp"

namespace korv::native_browser {

void register_commands(CommandTable& t) {
  // The pane is a child webview of window "main" and nothing else of ours.
  auto d = t.touching({}, Store::Windows);
  t.async("native_browser_close", {}, &close);
  t.async("native_browser_show", {}, &show);
  t.async("native_browser_hide", {}, &hide);
  t.async("native_browser_go_forward", {}, &go_forward);
  t.async("native_browser_go_back", {}, &go_back);
  t.async("native_browser_reload", {}, &reload);
  t.async("native_browser_navigate", {"url"}, &navigate);
  t.async("native_browser_set_bounds", {"x", "y", "width", "height"}, &set_bounds);
  t.async("native_browser_open", {"url", "x", "y", "width", "height"}, &open);
}

}  // namespace korv::native_browser
