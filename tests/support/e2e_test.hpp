#pragma once
// What end-to-end tests share around E2eApp: the skip where the program
// cannot run here, and a Node child started through the page.
//
//   class ShellE2e : public test::E2eTest {};             // every test skips without the program or a display
//   if (auto why = test::e2e_unavailable()) GTEST_SKIP() << *why;   // the same in a plain TEST
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "support/e2e_app.hpp"
#include "support/node_stand_in/node_stand_in.hpp"

namespace korv::test {

// Why the program cannot be started here (not built, no display, no session
// bus when it is needed), or nothing.
std::optional<std::string> e2e_unavailable(bool needs_session_bus = false);

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = e2e_unavailable()) GTEST_SKIP() << *why;
  }
};

// Neither the program nor its web process met a bad free or a crash (the
// window reloads a page whose process ended, and says so).
inline void expect_no_crash_said(const E2eApp& app) {
  const std::string err = app.stderr_text();
  for (const char* said : {"pas panic", "the web process ended", "CRASH", "AddressSanitizer"})
    EXPECT_EQ(err.find(said), std::string::npos) << said << "\n" << err;
}

inline constexpr std::string_view kNoNodeSubsystem = "the Node subsystem is not built";

// Whether the page's call was refused because no command of that name
// exists (a build without its subsystem).
bool command_missing(const Result<Json>& r, const std::string& command);

// Calls the Node program once through the page (so its script engine runs),
// then starts a Node child that never ends, and waits for its record: that
// child's pid, or why not (kNoNodeSubsystem in a build without the Node
// commands: skip then).
Result<int> start_hanging_node_child(E2eApp& app, NodeStandIn& node);

}  // namespace korv::test
