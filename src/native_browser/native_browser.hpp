#pragma once
// The browser pane: outside http(s) pages in a webview labelled
// "native-browser" inside window "main", at a rectangle the frontend gives.
// There is no state of our own: the pane exists exactly while the webview
// layer holds a child webview with that label. Finished page loads and
// new-window requests of its pages reach the frontend as
// "native-browser-location" events; no second window is ever opened.
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/result.hpp"

namespace korv::native_browser {

inline constexpr std::string_view kLabel = "native-browser";
inline constexpr std::string_view kLocationEvent = "native-browser-location";

// The URL's normalised text when it parses as an absolute http or https URL.
Result<std::string> checked_url(std::string_view text);
// The rectangle to use: finite, at least 1 x 1, x and y raised to 0.
Result<WebviewBounds> checked_bounds(double x, double y, double width, double height);
// Plain decimal: the shortest digits that read back to the same value, no
// exponent, no fraction part for whole numbers.
std::string plain_number(double v);
// The URL text as received, for the diagnostic lines, with any user
// information (a name and password before "@") shown as "***".
std::string loggable_url(std::string_view text);

Status open(AppHandle& app, std::string url, double x, double y, double width, double height);
Status set_bounds(AppHandle& app, double x, double y, double width, double height);
Status navigate(AppHandle& app, std::string url);
Status reload(AppHandle& app);
Status go_back(AppHandle& app);
Status go_forward(AppHandle& app);
Status show(AppHandle& app);
Status hide(AppHandle& app);
Status close(AppHandle& app);

}  // namespace korv::native_browser
