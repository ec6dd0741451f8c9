// The log records of the real program and its libraries: a debug record is
// written only for the domains G_MESSAGES_DEBUG names, and every record the
// program writes goes to standard error, never to standard output.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e_test.hpp"

namespace korv {
namespace {

using namespace std::chrono_literals;

// The program's own debug records ("(name:pid): Domain-DEBUG: ..."), not
// those of its web processes, which inherit the same streams.
std::vector<std::string> own_debug_lines(const std::string& text, pid_t pid) {
  const std::string own = ":" + std::to_string(pid) + "): ";
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(own) != std::string::npos && line.find("-DEBUG: ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

class LogRecordsE2e : public test::E2eTest {};

TEST_F(LogRecordsE2e, DebugRecordsOnlyForTheNamedDomainsAndAllOnStandardError) {
  struct Case {
    const char* label;
    std::optional<std::string> domains;  // nothing: the variable is unset
    bool debug_written;
    const char* only_domain = nullptr;  // the domain of every debug line written
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, false},
      {"a domain nobody logs in", "Korv-Nothing", false},
      // GIO logs debug lines as the program starts and ends, as do GDK and
      // dconf, which are not named here.
      {"one domain", "GLib-GIO", true, "GLib-GIO"},
      {"all", "all", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::E2eOptions options;
    if (c.domains) options.env["G_MESSAGES_DEBUG"] = *c.domains;
    else options.unset_env = {"G_MESSAGES_DEBUG"};
    test::E2eApp app(options);
    ASSERT_TRUE(app.started()) << app.started().error();
    const pid_t pid = app.pid();
    ASSERT_TRUE(app.close_main_window());
    ASSERT_EQ(app.wait_exit(60s), 0);

    const std::string out = app.stdout_text();
    const std::string err = app.stderr_text();
    EXPECT_EQ(own_debug_lines(out, pid), std::vector<std::string>{}) << "standard output:\n" << out;
    const auto lines = own_debug_lines(err, pid);
    EXPECT_EQ(!lines.empty(), c.debug_written) << "standard error:\n" << err;
    if (c.only_domain) {
      const std::string mark = std::string("): ") + c.only_domain + "-DEBUG: ";
      for (const auto& line : lines) EXPECT_NE(line.find(mark), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace korv
