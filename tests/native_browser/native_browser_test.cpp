// The pane's commands behind the real command table and dispatcher, without
// a pane: the argument checks, their order, and the answers with no pane.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "native_browser/native_browser.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_app.hpp"

namespace korv::native_browser {
void register_commands(CommandTable&);
}

namespace korv {
namespace {

constexpr char kOnlyHttp[] = "error: The native browser only accepts HTTP or HTTPS URLs.";
constexpr char kPositive[] = "error: Native browser bounds must have a positive size.";
constexpr char kNotRunning[] = "error: Native browser is not running.";

class NativeBrowser : public ::testing::Test {
 protected:
  NativeBrowser() { native_browser::register_commands(table_); }

  // The answer's JSON text, or "error: " and the error text.
  std::string call(const std::string& command, const Json& args = Json::object()) {
    auto r = test::dispatch_and_wait(dispatcher_, command, args);
    return r ? *r : "error: " + r.error();
  }
  static Json open_args(std::string url, double x = 0, double y = 0, double width = 100, double height = 100) {
    return {{"url", std::move(url)}, {"x", x}, {"y", y}, {"width", width}, {"height", height}};
  }
  static Json rect(double x, double y, double width, double height) {
    return {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
  }

  test::FakeApp app_;
  CommandTable table_;
  dispatch::Dispatcher dispatcher_{table_, app_};
};

TEST_F(NativeBrowser, OpenChecksTheUrlThenTheRectangle) {
  app_.remove_window("main");
  struct Case {
    Json args;
    std::string answer;
  };
  const Case cases[] = {
      {open_args("file:///etc/passwd"), kOnlyHttp},
      {open_args("javascript:alert(1)"), kOnlyHttp},
      {open_args("about:blank"), kOnlyHttp},
      {open_args("example.com"), "error: Invalid browser URL: relative URL without a base"},
      {open_args("http://"), "error: Invalid browser URL: empty host"},
      {open_args("https://example.com/", 0, 0, 0, 100), kPositive},
      {open_args("https://example.com/", 0, 0, 0.5, 100), kPositive},
      {open_args("https://example.com/", 0, 0, 100, 0.99), kPositive},
      {open_args("https://example.com/", 0, 0, -100, 100), kPositive},
      // A bad URL and a bad rectangle: the URL's answer.
      {open_args("example.com", 0, 0, 0, 0), "error: Invalid browser URL: relative URL without a base"},
      // Past every check (an upper-case scheme and negative x and y too):
      // only the missing window stops it.
      {open_args("HTTPS://example.com/", -10, -3, 1, 1), "error: Korvane main window is unavailable."},
  };
  for (const auto& c : cases) EXPECT_EQ(call("native_browser_open", c.args), c.answer) << c.args.dump();
}

TEST_F(NativeBrowser, WithoutAPaneTheChecksComeFirstThenNotRunning) {
  EXPECT_EQ(call("native_browser_set_bounds", rect(0, 0, 0, 10)), kPositive);
  EXPECT_EQ(call("native_browser_set_bounds", rect(-5, -5, 10, 10)), kNotRunning);
  EXPECT_EQ(call("native_browser_navigate", {{"url", "ftp://example.com/"}}), kOnlyHttp);
  EXPECT_EQ(call("native_browser_navigate", {{"url", "https://example.com/"}}), kNotRunning);
  for (const char* command : {"native_browser_reload", "native_browser_go_back", "native_browser_go_forward"})
    EXPECT_EQ(call(command), kNotRunning) << command;
  for (const char* command : {"native_browser_show", "native_browser_hide", "native_browser_close"})
    EXPECT_EQ(call(command), "null") << command;
  // A window that cannot hold webviews: the layer's own text, prefixed.
  EXPECT_EQ(call("native_browser_open", open_args("https://example.com/")),
            "error: Could not create the native browser: window main cannot hold webviews");
  EXPECT_TRUE(app_.events().empty());
}

TEST(NativeBrowserBounds, NotFiniteRefusedNegativePositionRaisedToZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (auto [x, y, w, h] : {std::array{nan, 0.0, 10.0, 10.0}, {0.0, -inf, 10.0, 10.0}, {0.0, 0.0, inf, 10.0},
                            {0.0, 0.0, 10.0, nan}, {nan, 0.0, 0.0, 10.0}}) {
    auto b = native_browser::checked_bounds(x, y, w, h);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "Native browser bounds must be finite numbers.");
  }
  auto b = native_browser::checked_bounds(-12.5, 7.25, 1, 300.5);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->x, 0);
  EXPECT_EQ(b->y, 7.25);
  EXPECT_EQ(b->width, 1);
  EXPECT_EQ(b->height, 300.5);
}

TEST(NativeBrowserNumbers, ShortestPlainDecimal) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-40, "-40"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(native_browser::plain_number(c.value), c.text) << c.text;
  // The extremes fit: every digit of the largest, every zero of the smallest.
  EXPECT_EQ(native_browser::plain_number(1e300), "1" + std::string(300, '0'));
  EXPECT_EQ(native_browser::plain_number(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(native_browser::plain_number(-std::numeric_limits<double>::max()).size(), 310u);
}

TEST(NativeBrowserLines, UserInformationInAUrlNeverReachesTheLog) {
  const struct {
    const char* received;
    const char* logged;
  } cases[] = {
      {"https://owner:s3cret@example.com/a?b#c", "https://***@example.com/a?b#c"},
      {"HTTP://token@Example.COM", "HTTP://***@Example.COM"},
      {"http:\\\\u:p@host\\x", "http:\\\\***@host\\x"},
      {"https:u:p@host/", "https:***@host/"},
      {"https://a@b:c@host/x", "https://***@host/x"},
      {"https://example.com/mail@box?to=a@b#x@y", "https://example.com/mail@box?to=a@b#x@y"},
      {"example.com", "example.com"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(native_browser::loggable_url(c.received), c.logged) << c.received;
}

}  // namespace
}  // namespace korv
