// The wallet list and the trading limits in a home folder of their own.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "data/data_folder.hpp"
#include "data/text_file.hpp"
#include "support/child_run.hpp"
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
  for (const Case& c : {Case{"{\"w0\": {\"tradingEnabled\": tr", "trading-limits.json.unreadable"},
                        Case{"[1,", "trading-limits.json.unreadable (2)"}, Case{"[]", "trading-limits.json.unreadable (3)"},
                        Case{"null", "trading-limits.json.unreadable (4)"}, Case{"7", "trading-limits.json.unreadable (5)"},
                        Case{"\"w1\"", "trading-limits.json.unreadable (6)"}}) {
    SCOPED_TRACE(c.damaged);
    test::write_file(file, c.damaged);
    ASSERT_EQ(save_trading_limits("w1", limits), Result<Json>(nullptr));
    EXPECT_EQ(load_all_trading_limits(), Json({{"w1", limits}}));
    EXPECT_EQ(get_trading_limits("w1"), limits);
    EXPECT_EQ(test::read_file(korv / c.kept_as), c.damaged);
  }
  EXPECT_EQ(test::read_file(korv / "trading-limits.json.unreadable"), "{\"w0\": {\"tradingEnabled\": tr");
  // An object is the document: the save adds to it and sets nothing aside.
  test::write_file(file, "{\"w0\": {\"tradingEnabled\": false}}");
  ASSERT_EQ(save_trading_limits("w1", limits), Result<Json>(nullptr));
  EXPECT_EQ(load_all_trading_limits(), Json({{"w0", {{"tradingEnabled", false}}}, {"w1", limits}}));
  EXPECT_FALSE(fs::exists(korv / "trading-limits.json.unreadable (7)"));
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
  for (const Case& c : {Case{"[{\"id\": \"w-old\", \"type\": \"tra", "wallets.json.unreadable"},
                        Case{"[\"caf\xe9\"]", "wallets.json.unreadable (2)"},
                        Case{"[{\"id\": \"w-whole\"}]", ""}, Case{"{\"id\": \"w-object\"}", ""}}) {
    SCOPED_TRACE(c.stored);
    test::write_file(file, c.stored);
    ASSERT_EQ(save_wallets(wallets), Result<std::string>("Wallets saved"));
    EXPECT_EQ(load_wallets(), Result<Json>(wallets));
    if (*c.kept_as) {
      EXPECT_EQ(test::read_file(korv / c.kept_as), c.stored);
    }
  }
  EXPECT_EQ(test::read_file(korv / "wallets.json.unreadable"), "[{\"id\": \"w-old\", \"type\": \"tra");
  EXPECT_FALSE(fs::exists(korv / "wallets.json.unreadable (3)"));
}

// A store no read can ever take (a FIFO, a folder, one past the read bound)
// could never be replaced by a save that reads it first: it moves aside
// unread, as a damaged one does, and the save goes through, neither waiting
// for a writer of a FIFO nor reading the large file. Loads never wait either:
// the wallet list's fails at once, the limits read as none.
TEST_F(Wallets, AStoreNoReadCanTakeMovesAsideUnreadAndTheSaveGoesThrough) {
  fs::create_directories(korv);
  const Json wallets = Json::array({{{"id", "w-new"}, {"type", "trade"}}});
  const Json limits = {{"tradingEnabled", true}};
  struct Store {
    const char* name;
    std::function<std::string()> save;  // the answer, as text
    std::function<Json()> saved;        // what a load then gives
    Json expected;
  };
  const Store stores[] = {
      {"wallets.json", [&] { auto r = save_wallets(wallets); return r ? *r : "error: " + r.error(); },
       [] { return load_wallets().value_or(Json("unreadable")); }, wallets},
      {"trading-limits.json",
       [&] { auto r = save_trading_limits("w1", limits); return r ? r->dump() : "error: " + r.error(); },
       [] { return load_all_trading_limits(); }, Json{{"w1", limits}}},
  };
  const std::string big(data::kMaxTextFileBytes + 1, ' ');
  for (const auto& store : stores) {
    SCOPED_TRACE(store.name);
    const fs::path file = korv / store.name;
    const std::string answer = std::string(store.name) == "wallets.json" ? "Wallets saved" : "null";

    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    if (std::string(store.name) == "wallets.json") {
      Result<Json> loaded = Json(nullptr);
      EXPECT_TRUE(test::returns_without_a_writer(file, [&] { loaded = load_wallets(); }));
      EXPECT_EQ(loaded, Result<Json>(fail("Failed to read wallets: Not a regular file")));
    } else {
      Json loaded;
      EXPECT_TRUE(test::returns_without_a_writer(file, [&] { loaded = load_all_trading_limits(); }));
      EXPECT_EQ(loaded, Json::object());
    }
    std::string saved;
    EXPECT_TRUE(test::returns_without_a_writer(file, [&] { saved = store.save(); }))
        << "the save waited for a writer of the FIFO";
    EXPECT_EQ(saved, answer);
    EXPECT_EQ(store.saved(), store.expected);
    struct stat st {};
    ASSERT_EQ(::lstat((korv / (std::string(store.name) + ".unreadable")).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO moved aside";

    test::write_file(file, big);
    EXPECT_EQ(store.save(), answer);
    EXPECT_EQ(store.saved(), store.expected);
    EXPECT_EQ(fs::file_size(korv / (std::string(store.name) + ".unreadable (2)")), big.size());

    fs::remove(file);
    fs::create_directories(file / "inside");
    EXPECT_EQ(store.save(), answer);
    EXPECT_EQ(store.saved(), store.expected);
    EXPECT_TRUE(fs::is_directory(korv / (std::string(store.name) + ".unreadable (3)") / "inside"));

    // At the bound the document is read: a list is the wallet list, and
    // replaced; it holds no limits, so that store sets it aside as damaged.
    test::write_file(file, "[" + std::string(data::kMaxTextFileBytes - 2, ' ') + "]");
    EXPECT_EQ(store.save(), answer);
    EXPECT_EQ(store.saved(), store.expected);
    EXPECT_EQ(fs::exists(korv / (std::string(store.name) + ".unreadable (4)")), std::string(store.name) != "wallets.json");
  }
  // Each save held the store's update lock, beside the store.
  EXPECT_TRUE(fs::is_regular_file(korv / ".wallets.json.lock"));
  EXPECT_TRUE(fs::is_regular_file(korv / ".trading-limits.json.lock"));
}

// A read that fails for another cause (here no permission: the list belongs
// to another user) may pass next time: the save fails naming it, and the
// store stays where it is.
TEST_F(Wallets, AStoreThatFailsToReadForAnotherCauseStaysAndTheSaveFails) {
  fs::create_directories(korv);
  for (const char* name : {"wallets.json", "trading-limits.json"}) test::write_file(korv / name, "{\"kept\": 1}");
  for (const char* name : {"wallets.json", "trading-limits.json"}) ASSERT_EQ(::chmod((korv / name).c_str(), 0600), 0);
  ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(korv.c_str(), 65534, 65534), 0);
  const std::string report = test::in_child([&]() -> std::string {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return "cannot become nobody";
    std::string out;
    auto wallets = save_wallets(Json::array());
    out += wallets ? *wallets : wallets.error();
    out += " | ";
    auto limits = save_trading_limits("w1", {{"tradingEnabled", true}});
    out += limits ? limits->dump() : limits.error();
    return out;
  });
  EXPECT_EQ(report, "Failed to read wallets: Permission denied | Failed to read trading limits: Permission denied");
  for (const char* name : {"wallets.json", "trading-limits.json"}) {
    EXPECT_EQ(test::read_file(korv / name), "{\"kept\": 1}") << name;
    EXPECT_FALSE(fs::exists(korv / (std::string(name) + ".unreadable"))) << name;
  }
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
    fs::remove(elsewhere / "wallets.json.unreadable");
    test::write_file(elsewhere / "wallets.json", c.stored);
    ASSERT_EQ(save_wallets(wallets), Result<std::string>("Wallets saved"));
    EXPECT_TRUE(fs::is_symlink(korv / "wallets.json"));
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(korv / "wallets.json", ec), elsewhere / "wallets.json");
    EXPECT_EQ(load_wallets(), Result<Json>(wallets));
    EXPECT_FALSE(fs::exists(fs::symlink_status(korv / "wallets.json.unreadable"))) << "the link was set aside";
    if (c.damaged) {
      EXPECT_FALSE(fs::is_symlink(elsewhere / "wallets.json.unreadable"));
      EXPECT_EQ(test::read_file(elsewhere / "wallets.json.unreadable"), c.stored);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere / "wallets.json.unreadable")));
    }
  }
}

}  // namespace
}  // namespace korv::trading
