// Small start-up rules: the browser-argument switch, UTF-8 handling of outside
// bytes, the device report.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/utsname.h>

#include "chat/support_device.hpp"
#include "core/utf8_text.hpp"
#include "startup/browser_arguments.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace korv {
namespace {

TEST(BrowserArguments, SwitchIsAddedOnce) {
  struct Case {
    std::optional<std::string> current;
    std::string expected;
  };
  const std::string sw = "--disable-accelerated-video-decode";
  const Case cases[] = {
      {std::nullopt, sw},
      {"", sw},
      {"   ", sw},
      {"\t \xC2\xA0", sw},  // Unicode white space only
      {"--foo", "--foo " + sw},
      {" --foo ", " --foo  " + sw},  // kept untrimmed
      {sw, sw},
      {"--a " + sw + "-extra", "--a " + sw + "-extra"},  // inside a longer word still counts
      {"x" + sw, "x" + sw},
  };
  for (const auto& c : cases) EXPECT_EQ(startup::extended_browser_arguments(c.current), c.expected);
}

TEST(Utf8Text, ValidationAndLossyDecoding) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"/home/\xFF" "user", false, "/home/" + R + "user"},
      {"\xC0\xAF", false, R + R},             // overlong
      {"\xED\xA0\x80", false, R + R + R},     // surrogate
      {"\xE2\x82", false, R},                 // truncated at the end
      {"\xE2\x82x", false, R + "x"},
      {"\xF4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(utf8::utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(SupportDevice, OsVersionFallsBackThroughBothFiles) {
  test::TempDir dir;
  auto os = dir / "os-release", lsb = dir / "lsb-release";
  struct Case {
    std::optional<std::string> os_release, lsb_release;
    std::string expected;
  };
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION_ID=\"13\"\n", "DISTRIB_RELEASE=22.04\n", "12"},
      {"ID=arch\n", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=\"22.04\"\n", "22.04"},
      {std::nullopt, "DISTRIB_RELEASE=22.04", "22.04"},
      {"X_VERSION_ID=1\n", std::nullopt, "unknown"},
      {std::nullopt, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(os);
    std::filesystem::remove(lsb);
    if (c.os_release) test::write_file(os, *c.os_release);
    if (c.lsb_release) test::write_file(lsb, *c.lsb_release);
    EXPECT_EQ(support_device::os_version(os, lsb), c.expected);
  }
}

TEST(SupportDevice, RecordMembersInDeclaredOrder) {
  test::FakeApp app;
  auto text = json::write(support_device::support_device_info(app));
  EXPECT_TRUE(text.starts_with(R"({"platform":"linux","osVersion":")")) << text;
  utsname machine{};
  ASSERT_EQ(::uname(&machine), 0);
  EXPECT_TRUE(text.ends_with(fmt::format(R"(","architecture":"{}","appVersion":"0.5.3"}})", machine.machine))) << text;
}

}  // namespace
}  // namespace korv
