// Two copies of the program on one home folder, saving at the same moment,
// keep every change both made: each read-modify-write of a shared file holds
// a lock that the other copy honours. The copies are this test program
// started twice with KORV_TWO_COPIES_HOME set: each then makes its own
// changes through the commands' functions before main runs, prints the
// business ids it was given, and ends. Another copy's hold on a lock is
// played by flock(1).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/process.hpp"
#include "credentials/skill_credentials.hpp"
#include "data/businesses.hpp"
#include "data/config_store.hpp"
#include "data_fixture.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "plugins/catalog_plugins.hpp"
#include "plugins/plugin_registry.hpp"
#include "trading/wallets.hpp"

namespace korv::test {
namespace {

// A process acts as a copy only when both variables are set: the first holds the home folder to
// share, the second the letter that marks its changes.
constexpr const char* kCopyHome = "KORV_TWO_COPIES_HOME";
constexpr const char* kCopySide = "KORV_TWO_COPIES_SIDE";
constexpr int kChangesPerCopy = 30;

// Each name carries the side and the round, such as COPY_a_KEY_03, so the copies never write the
// same entry. An entry missing at the end was therefore lost, not replaced by a rival value.
std::string copy_key(char side, int i) { return fmt::format("COPY_{}_KEY_{:02}", side, i); }
std::string copy_wallet(char side, int i) { return fmt::format("wallet-{}-{:02}", side, i); }
std::string copy_plugin(char side, int i) { return fmt::format("plugin-{}-{:02}", side, i); }

// Talks to the test over its standard streams: prints "ready", waits for one byte, then prints an
// "id" line per business. It exits with 0 when done, 3 after a "failed" line and 4 if its input
// ends before the byte comes.
[[noreturn]] void run_copy(const char* home, char side) {
  data::ScopedHomeFolder scoped_home(std::filesystem::path{home});
  // Secret values stay in this process's memory; what the copies share is the list of key names in
  // config.json.
  secrets::ScopedSecretStore scoped_secrets(std::make_shared<secrets::MemorySecretStore>());
  // Writes straight to descriptor 1, because std::_Exit flushes no buffered output. The `!` is
  // there because a cast to void alone does not silence GCC's unused-result warning.
  auto report = [](const std::string& line) { (void)!::write(1, line.data(), line.size()); };
  report("ready\n");
  // Both copies start their changes when the test says so, at once.
  char go = 0;
  if (::read(0, &go, 1) != 1) std::_Exit(4);
  for (int i = 0; i < kChangesPerCopy; ++i) {
    // Never returns, so the code after each check can use the result as a success.
    auto fail_with = [&](std::string_view what, const std::string& error) {
      report(fmt::format("failed {} {}: {}\n", what, i, error));
      std::_Exit(3);
    };
    // Each round makes five changes. This one and the skill credential both land in config.json,
    // so that file is also contended by two different writers.
    if (auto st = data::update_config([&](Json& c) -> Status {
          c[fmt::format("copy-{}-{:02}", side, i)] = i;
          return {};
        });
        !st)
      fail_with("config", st.error());
    if (auto st = credentials::save_skill_cred(copy_key(side, i), "secret", std::nullopt); !st)
      fail_with("skill credential", st.error());
    auto business = data::create_business(fmt::format("Business {} {}", side, i));
    if (!business) fail_with("business", business.error());
    auto entry = json::parse(*business);
    if (!entry) fail_with("business answer", entry.error());
    report(fmt::format("id {}\n", (*entry)["id"].get<std::string>()));
    if (auto st = trading::save_trading_limits(copy_wallet(side, i), Json{{"tradingEnabled", true}}); !st)
      fail_with("trading limits", st.error());
    if (auto st = plugins::set_catalog_plugin_agent_access(copy_plugin(side, i), "selected", {std::string(1, side)});
        !st)
      fail_with("plugin access", st.error());
  }
  // Ends without running exit handlers or static destructors, as main has not started and other
  // globals may not be built yet.
  std::_Exit(0);
}

// Initialising this constant is what runs the copy, ahead of main and so ahead of the test runner.
// In an ordinary run the variables are unset and it is simply false.
[[maybe_unused]] const bool copy_child = [] {
  const char* home = std::getenv(kCopyHome);
  const char* side = std::getenv(kCopySide);
  if (home && side && *side) run_copy(home, *side);
  return false;
}();

class TwoCopies : public DataTest {};

TEST_F(TwoCopies, SavingAtOnceKeepsEveryChangeOfBoth) {
  // Plugins installed earlier, whose agent access each copy sets.
  ASSERT_TRUE(files::create_dirs(data()));
  plugins::PluginRegistry installed;
  for (char side : {'a', 'b'}) {
    for (int i = 0; i < kChangesPerCopy; ++i) {
      installed.plugins[copy_plugin(side, i)] = plugins::RegistryEntry{.version = "1.0.0", .enabled = true};
    }
  }
  ASSERT_TRUE(plugins::write_registry(installed));

  struct Copy {
    std::shared_ptr<process::Child> child;
    std::unique_ptr<process::LineReader> out;
  };
  std::vector<Copy> copies;
  for (char side : {'a', 'b'}) {
    // Starts this same program again. The filter excludes every test, so a child that failed to
    // become a copy would run none and could not start copies of its own.
    process::SpawnOptions options{.program = "/proc/self/exe", .args = {"--gtest_filter=-*"}};
    options.stdin_mode = process::Stdio::Pipe;
    options.env.set[kCopyHome] = home().string();
    options.env.set[kCopySide] = std::string(1, side);
    auto child = process::spawn(options);
    ASSERT_TRUE(child) << child.error();
    auto out = std::make_unique<process::LineReader>((*child)->take_stdout());
    auto line = out->next_line();
    // Both copies must be waiting at their read before either is released; otherwise the first
    // could finish before the second begins and the saves would never overlap.
    ASSERT_TRUE(line && *line && **line == "ready") << "copy " << side << " did not start";
    copies.push_back({std::move(*child), std::move(out)});
  }
  for (auto& copy : copies) ASSERT_TRUE(copy.child->write_stdin("g"));

  std::vector<std::string> issued;
  for (auto& copy : copies) {
    // Reads until the copy closes its output. A "failed" line stops the test here with its text
    // shown.
    for (;;) {
      auto line = copy.out->next_line();
      ASSERT_TRUE(line) << line.error();
      if (!*line) break;
      ASSERT_TRUE((*line)->starts_with("id ")) << **line;
      issued.push_back((*line)->substr(3));
    }
    auto status = copy.child->wait();
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->success()) << status->describe();
  }

  auto config = json::parse(get("config.json"));
  ASSERT_TRUE(config) << config.error();
  auto limits = json::parse(get("trading-limits.json"));
  ASSERT_TRUE(limits) << limits.error();
  const auto registry = plugins::read_registry();
  const auto& cred_keys = (*config)["skillCredKeys"];
  // Losses are counted per store, not asserted one by one, so a single run shows which file lost
  // changes and how many of its 60.
  int lost_config = 0, lost_keys = 0, lost_limits = 0, lost_access = 0;
  for (char side : {'a', 'b'}) {
    for (int i = 0; i < kChangesPerCopy; ++i) {
      if (!config->contains(fmt::format("copy-{}-{:02}", side, i))) ++lost_config;
      if (std::find(cred_keys.begin(), cred_keys.end(), Json(copy_key(side, i))) == cred_keys.end()) ++lost_keys;
      if (!limits->contains(copy_wallet(side, i))) ++lost_limits;
      auto entry = registry.plugins.find(copy_plugin(side, i));
      // The entries were written without agent access, so a lost change shows as a value other
      // than "selected", not only as a missing plugin.
      if (entry == registry.plugins.end() || entry->second.agent_access != "selected") ++lost_access;
    }
  }
  EXPECT_EQ(lost_config, 0) << "config.json members lost";
  EXPECT_EQ(lost_keys, 0) << "skillCredKeys lost";
  EXPECT_EQ(lost_limits, 0) << "trading limits lost";
  EXPECT_EQ(lost_access, 0) << "plugin registry changes lost";

  // A set drops repeats, so 60 issued ids leave fewer than 60 here if both copies were ever given
  // the same one.
  const std::set<std::string> distinct(issued.begin(), issued.end());
  EXPECT_EQ(distinct.size(), issued.size()) << "two businesses were given one id";
  auto businesses = json::parse(get("businesses.json"));
  ASSERT_TRUE(businesses) << businesses.error();
  std::set<std::string> listed;
  for (const auto& entry : *businesses) listed.insert(entry["id"].get<std::string>());
  int lost_businesses = 0;
  for (const auto& id : distinct) lost_businesses += listed.contains(id) ? 0 : 1;
  EXPECT_EQ(lost_businesses, 0) << "businesses lost from businesses.json";
  // With 30 businesses from each copy this is 1 + 60 = 61. An extra entry fails it too, which the
  // count of lost ids would not notice.
  EXPECT_EQ(businesses->size(), 1 + issued.size()) << "the default business and every created one";
}

// A copy that stopped while holding a file's lock (a debugger, SIGSTOP)
// makes the other copy's change fail with a text that says why, after a
// bounded wait, rather than hang the window; once it lets go, changes go on.
TEST_F(TwoCopies, ACopyStuckWithTheLockMakesAChangeFailThenLetsItThrough) {
  put("config.json", R"({"before": true})");
  // flock takes the exclusive lock before it starts the shell, so "held" is printed only once the
  // lock is taken. The cat then keeps it until its input is closed.
  process::SpawnOptions options{.program = "flock",
                                .args = {"-x", (data() / ".config.json.lock").string(), "sh", "-c", "echo held; cat >/dev/null"}};
  options.stdin_mode = process::Stdio::Pipe;
  auto holder = process::spawn(options);
  ASSERT_TRUE(holder) << holder.error();
  process::LineReader out((*holder)->take_stdout());
  auto line = out.next_line();
  ASSERT_TRUE(line && *line && **line == "held");

  auto set = [](const char* key) {
    return data::update_config([&](Json& c) -> Status {
      c[key] = true;
      return {};
    });
  };
  auto during = set("during");
  ASSERT_FALSE(during) << "the change went through while another copy held the lock";
  EXPECT_EQ(during.error(), "Another copy of the program is still writing config.json");
  // The refused change left the file as it was.
  EXPECT_EQ(*json::parse(get("config.json")), Json({{"before", true}}));

  (*holder)->close_stdin();
  // Waiting for the holder to end makes sure the lock is free before the next change is tried.
  auto status = (*holder)->wait();
  ASSERT_TRUE(status && status->success());
  ASSERT_TRUE(set("after"));
  // "during" is absent: a change that failed is not kept and applied later.
  EXPECT_EQ(*json::parse(get("config.json")), Json({{"after", true}, {"before", true}}));
}

}  // namespace
}  // namespace korv::test
