#include "native_browser/native_browser.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/store_door.hpp"
#include "core/url/url.hpp"

namespace korv::native_browser {
namespace {

struct Location {
  std::string url;
  bool new_window = false;
};

}  // namespace
}  // namespace korv::native_browser

template <>
struct korv::json::Record<korv::native_browser::Location> {
  static constexpr std::string_view name = "NativeBrowserLocation";
  static constexpr auto fields = std::make_tuple(korv::json::field("url", &korv::native_browser::Location::url),
                                                 korv::json::field("newWindow", &korv::native_browser::Location::new_window));
};

namespace korv::native_browser {
namespace {

constexpr std::string_view kNotRunning = "Native browser is not running.";

void emit_location(AppHandle& app, const std::string& url, bool new_window) {
  try {
    app.emit(kLocationEvent, json::write(Location{url, new_window}));
  } catch (...) {
    // A failure to emit changes nothing for the pane.
  }
}

// Every look at the pane, and its making, passes here: the door of the
// program's windows. Each may change the pane, so each is a change.
std::shared_ptr<ChildWebview> the_pane(AppHandle& app) {
  store_door::change(Store::Windows);
  return app.child_webview(kLabel);
}

Result<std::shared_ptr<ChildWebview>> running_pane(AppHandle& app) {
  if (auto pane = the_pane(app)) return pane;
  return fail(std::string(kNotRunning));
}

Status create(AppHandle& app, std::string url, const WebviewBounds& bounds) {
  store_door::change(Store::Windows);
  Window* main = app.window("main");
  if (!main) return fail("Korvane main window is unavailable.");
  ChildWebviewOptions options{
      .label = std::string(kLabel),
      .url = std::move(url),
      .bounds = bounds,
      .on_page_loaded =
          [&app](const std::string& loaded) {
            fmt::print(stderr, "[native-browser] page loaded: {}\n", loggable_url(loaded));
            emit_location(app, loaded, false);
          },
      .on_new_window = [&app](const std::string& requested) { emit_location(app, requested, true); },
  };
  auto pane = main->add_child_webview(std::move(options));
  if (!pane) return fail("Could not create the native browser: {}", pane.error());
  if (auto shown = (*pane)->show(); !shown) return shown;
  fmt::print(stderr, "[native-browser] child WebView2 surface created\n");
  return {};
}

Status reuse(ChildWebview& pane, const std::string& url, const WebviewBounds& bounds) {
  if (auto s = pane.set_position(bounds.x, bounds.y); !s) return s;
  if (auto s = pane.set_size(bounds.width, bounds.height); !s) return s;
  if (auto s = pane.navigate(url); !s) return s;
  if (auto s = pane.show(); !s) return s;
  fmt::print(stderr, "[native-browser] reused existing WebView2 surface\n");
  return {};
}

}  // namespace

Result<std::string> checked_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return fail("Invalid browser URL: {}", parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return fail("The native browser only accepts HTTP or HTTPS URLs.");
  return parsed->href();
}

Result<WebviewBounds> checked_bounds(double x, double y, double width, double height) {
  for (double v : {x, y, width, height})
    if (!std::isfinite(v)) return fail("Native browser bounds must be finite numbers.");
  if (width < 1 || height < 1) return fail("Native browser bounds must have a positive size.");
  return WebviewBounds{std::max(x, 0.0), std::max(y, 0.0), width, height};
}

std::string plain_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest digits d.ddde±X, then laid out plainly.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.' && c != '-') digits += c;
  int exponent = 0;
  const auto exp_text = text.substr(e + (text[e + 1] == '+' ? 2 : 1));
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const int length = static_cast<int>(digits.size());
  std::string out = std::signbit(v) ? "-" : "";
  if (point <= 0) out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  else if (point >= length) out += digits + std::string(static_cast<std::size_t>(point - length), '0');
  else out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  return out;
}

std::string loggable_url(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::size_t start = colon + 1;
  while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
  const std::string_view authority = text.substr(start, text.find_first_of("/\\?#", start) - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return fmt::format("{}***{}", text.substr(0, start), text.substr(start + at));
}

Status open(AppHandle& app, std::string url, double x, double y, double width, double height) {
  fmt::print(stderr, "[native-browser] open requested: {} at {},{} {}x{}\n", loggable_url(url), plain_number(x), plain_number(y),
             plain_number(width), plain_number(height));
  auto target = checked_url(url);
  if (!target) return fail(target.error());
  auto bounds = checked_bounds(x, y, width, height);
  if (!bounds) return fail(bounds.error());
  if (auto pane = the_pane(app)) return reuse(*pane, *target, *bounds);
  return create(app, std::move(*target), *bounds);
}

Status set_bounds(AppHandle& app, double x, double y, double width, double height) {
  auto bounds = checked_bounds(x, y, width, height);
  if (!bounds) return fail(bounds.error());
  auto pane = running_pane(app);
  if (!pane) return fail(pane.error());
  if (auto s = (*pane)->set_position(bounds->x, bounds->y); !s) return s;
  if (auto s = (*pane)->set_size(bounds->width, bounds->height); !s) return s;
  fmt::print(stderr, "[native-browser] bounds updated: {},{} {}x{}\n", plain_number(x), plain_number(y),
             plain_number(width), plain_number(height));
  return {};
}

Status navigate(AppHandle& app, std::string url) {
  fmt::print(stderr, "[native-browser] navigate requested: {}\n", loggable_url(url));
  auto target = checked_url(url);
  if (!target) return fail(target.error());
  auto pane = running_pane(app);
  if (!pane) return fail(pane.error());
  return (*pane)->navigate(*target);
}

Status reload(AppHandle& app) {
  auto pane = running_pane(app);
  if (!pane) return fail(pane.error());
  return (*pane)->reload();
}

Status go_back(AppHandle& app) {
  auto pane = running_pane(app);
  if (!pane) return fail(pane.error());
  return (*pane)->evaluate_script("window.history.back()");
}

Status go_forward(AppHandle& app) {
  auto pane = running_pane(app);
  if (!pane) return fail(pane.error());
  return (*pane)->evaluate_script("window.history.forward()");
}

Status show(AppHandle& app) {
  if (auto pane = the_pane(app)) return pane->show();
  return {};
}

Status hide(AppHandle& app) {
  if (auto pane = the_pane(app)) return pane->hide();
  return {};
}

Status close(AppHandle& app) {
  if (auto pane = the_pane(app)) return pane->close();
  return {};
}

}  // namespace korv::native_browser
