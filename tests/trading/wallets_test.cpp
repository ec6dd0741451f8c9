// The wallet list and the trading limits in a home folder of their own.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "data/data_folder.hpp"
#include "support/temp_dir.hpp"
#include "support/fifo_reader.hpp"
#include "trading/wallets.hpp"

namespace korv::trading {
namespace {

namespace fs = std::filesystem;

class Wallets : public ::testing::Test {
 protected:
  test::TempDir home{"korv-wallets"};
  data::ScopedHomeFolder scoped{home.path()};
  fs::path korv = home.path() / ".korv";
};

// A user who keeps a file elsewhere behind a link keeps it there: the link
// stays a link, and its target gets the new content.
TEST_F(Wallets, SavesReplaceTheFileALinkNamesAndKeepTheLink) {
  fs::create_directories(korv);
  fs::create_directories(home.path() / "elsewhere");
  struct Case {
    const char* name;
    std::function<bool()> save;
    const char* key;  // in the saved document
  };
  const Case cases[] = {
      {"wallets.json", [] { return bool(save_wallets(Json::array({{{"id", "w1"}}}))); }, "w1"},
      {"trading-limits.json", [] { return bool(save_trading_limits("w2", {{"tradingEnabled", true}})); }, "w2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two links in a chain, the second one relative.
    const fs::path target = home.path() / "elsewhere" / c.name;
    test::write_file(target, "{}");
    fs::create_symlink(c.name, home.path() / "elsewhere" / (std::string("link-") + c.name));
    fs::create_symlink(home.path() / "elsewhere" / (std::string("link-") + c.name), korv / c.name);
    ASSERT_TRUE(c.save());
    EXPECT_TRUE(fs::is_symlink(korv / c.name));
    EXPECT_TRUE(fs::is_symlink(home.path() / "elsewhere" / (std::string("link-") + c.name)));
    EXPECT_NE(test::read_file(target).find(c.key), std::string::npos) << test::read_file(target);
  }
  auto loaded = load_wallets();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)[0]["id"], "w1");
  EXPECT_EQ(get_trading_limits("w2"), Json({{"tradingEnabled", true}}));
}

// A limits document that does not parse, or parses to anything but an
// object (which holds no wallet's limits), reads as empty, so a save starts
// a new one with the saved wallet alone; what the damaged one held is kept
// beside it, each damaged copy under a name of its own.
TEST_F(Wallets, ADamagedLimitsDocumentMovesAsideBeforeASaveReplacesIt) {
  const fs::path file = korv / "trading-limits.json";
  const Json limits = {{"tradingEnabled", true}};
  struct Case {
    const char* damaged;
    const char* kept_as;
  };
  for (const Case& c : {Case{"{\"w0\": {\"tradingEnabled\": tr", "trading-limits.json.bak"},
                        Case{"[1,", "trading-limits.json.bak.2"}, Case{"[]", "trading-limits.json.bak.3"},
                        Case{"null", "trading-limits.json.bak.4"}, Case{"7", "trading-limits.json.bak.5"},
                        Case{"\"w1\"", "trading-limits.json.bak.6"}}) {
    SCOPED_TRACE(c.damaged);
    test::write_file(file, c.damaged);
    ASSERT_EQ(save_trading_limits("w1", limits), Result<Json>(nullptr));
    EXPECT_EQ(load_all_trading_limits(), Json({{"w1", limits}}));
    EXPECT_EQ(get_trading_limits("w1"), limits);
    EXPECT_EQ(test::read_file(korv / c.kept_as), c.damaged);
  }
  EXPECT_EQ(test::read_file(korv / "trading-limits.json.bak"), "{\"w0\": {\"tradingEnabled\": tr");
  // An object is the document: the save adds to it and sets nothing aside.
  test::write_file(file, "{\"w0\": {\"tradingEnabled\": false}}");
  ASSERT_EQ(save_trading_limits("w1", limits), Result<Json>(nullptr));
  EXPECT_EQ(load_all_trading_limits(), Json({{"w0", {{"tradingEnabled", false}}}, {"w1", limits}}));
  EXPECT_FALSE(fs::exists(korv / "trading-limits.json.bak.7"));
}

// A wallet list the load refuses (cut short, not UTF-8) is moved aside before
// a save replaces it, each damaged copy under a name of its own: its ids name
// secret-store entries. A list that parses, whatever its shape, is the
// list: replaced, nothing set aside.
TEST_F(Wallets, ADamagedWalletListMovesAsideBeforeASaveReplacesIt) {
  const fs::path file = korv / "wallets.json";
  const Json wallets = Json::array({{{"id", "w-new"}, {"type", "trade"}}});
  struct Case {
    const char* stored;
    const char* kept_as;  // "" when the list is whole
  };
  for (const Case& c : {Case{"[{\"id\": \"w-old\", \"type\": \"tra", "wallets.json.bak"},
                        Case{"[\"caf\xe9\"]", "wallets.json.bak.2"},
                        Case{"[{\"id\": \"w-whole\"}]", ""}, Case{"{\"id\": \"w-object\"}", ""}}) {
    SCOPED_TRACE(c.stored);
    test::write_file(file, c.stored);
    ASSERT_EQ(save_wallets(wallets), Result<std::string>("Wallets saved"));
    EXPECT_EQ(load_wallets(), Result<Json>(wallets));
    if (*c.kept_as) {
      EXPECT_EQ(test::read_file(korv / c.kept_as), c.stored);
    }
  }
  EXPECT_EQ(test::read_file(korv / "wallets.json.bak"), "[{\"id\": \"w-old\", \"type\": \"tra");
  EXPECT_FALSE(fs::exists(korv / "wallets.json.bak.3"));
}

// A FIFO in the limits document's place is no document: the save fails at
// once, naming why, and neither waits for a writer nor moves the FIFO aside;
// a load reads it as no limits, without waiting either. A FIFO in the wallet
// list's place fails its load at once.
TEST_F(Wallets, AFileThatIsNotARegularFileFailsAtOnce) {
  fs::create_directories(korv);
  ASSERT_EQ(::mkfifo((korv / "wallets.json").c_str(), 0600), 0);
  Result<Json> wallets = Json(nullptr);
  EXPECT_TRUE(test::returns_without_a_writer(korv / "wallets.json", [&] { wallets = load_wallets(); }))
      << "the wallet list's load waited for a writer of the FIFO";
  EXPECT_EQ(wallets, Result<Json>(fail("Failed to read wallets: Not a regular file")));

  const fs::path file = korv / "trading-limits.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  Result<Json> saved = Json(nullptr);
  Json loaded;
  EXPECT_TRUE(test::returns_without_a_writer(file, [&] {
    saved = save_trading_limits("w1", {{"tradingEnabled", true}});
    loaded = load_all_trading_limits();
  })) << "the save waited for a writer of the FIFO";
  EXPECT_EQ(saved, Result<Json>(fail("Failed to read trading limits: Not a regular file")));
  EXPECT_EQ(loaded, Json::object());
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(fs::exists(korv / "trading-limits.json.bak"));
}

TEST_F(Wallets, AListThatIsNotUtf8IsAReadFailure) {
  test::write_file(korv / "wallets.json", "[\"caf\xe9\"]");
  EXPECT_EQ(load_wallets().error(), "Failed to read wallets: the file is not valid UTF-8 text");
  test::write_file(korv / "wallets.json", "[oops");
  EXPECT_TRUE(load_wallets().error().starts_with("Failed to parse wallets: "));
}

// A damaged list that the data folder reaches through a link is set aside
// where it lies, beside the file the link names, and the link stays a link
// to the new list; a whole list there is replaced with nothing set aside.
TEST_F(Wallets, ADamagedListBehindALinkIsSetAsideNotTheLink) {
  const fs::path elsewhere = home.path() / "elsewhere";
  fs::create_directories(korv);
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere / "wallets.json", korv / "wallets.json");
  const Json wallets = Json::array({{{"id", "w-new"}}});
  struct Case {
    const char* stored;
    bool damaged;
  };
  for (const Case& c : {Case{"[{\"id\": \"w-old\", \"type\": \"tra", true}, Case{"[{\"id\": \"w-whole\"}]", false}}) {
    SCOPED_TRACE(c.stored);
    fs::remove(elsewhere / "wallets.json.bak");
    test::write_file(elsewhere / "wallets.json", c.stored);
    ASSERT_EQ(save_wallets(wallets), Result<std::string>("Wallets saved"));
    EXPECT_TRUE(fs::is_symlink(korv / "wallets.json"));
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(korv / "wallets.json", ec), elsewhere / "wallets.json");
    EXPECT_EQ(load_wallets(), Result<Json>(wallets));
    EXPECT_FALSE(fs::exists(fs::symlink_status(korv / "wallets.json.bak"))) << "the link was set aside";
    if (c.damaged) {
      EXPECT_FALSE(fs::is_symlink(elsewhere / "wallets.json.bak"));
      EXPECT_EQ(test::read_file(elsewhere / "wallets.json.bak"), c.stored);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere / "wallets.json.bak")));
    }
  }
}

}  // namespace
}  // namespace korv::trading
