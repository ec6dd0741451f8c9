// "config.json" as a raw JSON value: reading, the guarded writer and the
// locked read-modify-write.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>
#include <vector>

#include "data/config_store.hpp"
#include "data/text_file.hpp"
#include "data_fixture.hpp"

namespace korv::test {
namespace {

using data::read_raw_config;

// The three bytes are U+FEFF in UTF-8.
const std::string kByteOrderMark = "\xEF\xBB\xBF";

class ConfigStore : public DataTest {};

TEST_F(ConfigStore, ReadsWhatTheFileHolds) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    Result<Json> expected;
  };
  // Marks are dropped only at the very start, however many there are in these cases; after a space
  // the mark is ordinary text and fails at column 2. What remains counts as blank by Unicode white
  // space, wider than the four characters JSON allows. Bytes that are not UTF-8 read as an empty
  // object, while valid text that does not parse is an error. The value need not be an object:
  // arrays and strings come back as they are.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, Json::object()},
      {"empty file", "", Json::object()},
      {"two byte-order marks before an object", kByteOrderMark + kByteOrderMark + R"({"a":1})", Json{{"a", 1}}},
      {"marks, spaces and line breaks only", kByteOrderMark + kByteOrderMark + " \n\r\t\n", Json::object()},
      {"a mark after white space", " " + kByteOrderMark + "{}", fail("expected value at line 1 column 2")},
      {"Unicode spaces only", "\xC2\xA0\xE2\x80\x83\n", Json::object()},
      {"an array", "[1,2]", Json::array({1, 2})},
      {"a string", R"("text")", Json("text")},
      {"bytes that are not UTF-8", "{\"a\":\"\xFF\"}", Json::object()},
      {"an object followed by a word", "{} word", fail("trailing characters at line 1 column 4")},
      {"a comment", "{} // no", fail("trailing characters at line 1 column 4")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file of the case before must go, or the case without content would read it.
    std::filesystem::remove(config_file());
    if (c.content) put("config.json", *c.content);
    EXPECT_EQ(read_raw_config(), c.expected);
  }
}

TEST_F(ConfigStore, WritesSortedTwoSpaceTextWithoutFinalNewlineReadableByTheOwnerOnly) {
  Json value = Json::object();
  // "b" goes in before "a", and "y" before "x", so the text below shows sorting at both levels and
  // not the order of insertion.
  value["b"] = 1;
  value["a"] = Json{{"y", true}, {"x", nullptr}};
  ASSERT_TRUE(data::write_raw_json(value));
  EXPECT_EQ(get("config.json"), "{\n  \"a\": {\n    \"x\": null,\n    \"y\": true\n  },\n  \"b\": 1\n}");
  // Owner read and write only; the backups are held to the same mode in
  // `BackupsRotateAndStayPrivate`.
  EXPECT_EQ(mode_of(config_file()), 0600u);
  // The first write makes no backups.
  EXPECT_FALSE(exists("config.json.bak"));
  EXPECT_FALSE(exists("config.json.bak2"));
}

TEST_F(ConfigStore, TheSizeGuardRefusesOnlyALargeFileReplacedByATinyOne) {
  struct Case {
    std::size_t existing;
    std::size_t incoming;
    bool refused;
  };
  // The guard needs both sides: more than 200 bytes in place and fewer than 100 coming. 201 to 99
  // is refused, while 200 to 99 and 201 to 100 each miss one condition by a single byte. 150 to 2
  // shows that a small file may shrink to almost nothing.
  for (const auto& c : std::vector<Case>{{201, 99, true}, {5000, 0, true}, {200, 99, false}, {201, 100, false},
                                         {150, 2, false}}) {
    SCOPED_TRACE(testing::Message() << c.existing << " -> " << c.incoming);
    std::filesystem::remove_all(data());
    const std::string before(c.existing, 'o');
    const std::string after(c.incoming, 'n');
    // The contents are plain letters: `atomic_write_file` weighs sizes and does not ask for JSON,
    // which is the concern of the functions above it.
    put("config.json", before);
    put("config.json.bak", "older");
    auto written = data::atomic_write_file(config_file(), after);
    if (c.refused) {
      EXPECT_EQ(written, fail(fmt::format(
                             "Config safety: refusing to overwrite {} bytes with {} bytes (likely corruption)",
                             c.existing, c.incoming)));
      // A refusal has to come before the backups rotate. If it came after, "older" would already
      // have moved to ".bak2" and repeated refusals would push out the good copies.
      EXPECT_EQ(get("config.json"), before);
      EXPECT_EQ(get("config.json.bak"), "older");
      EXPECT_FALSE(exists("config.json.bak2"));
    } else {
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(get("config.json"), after);
      // Each copy moves one place: the replaced text becomes ".bak", and what was there becomes
      // ".bak2".
      EXPECT_EQ(get("config.json.bak"), before);
      EXPECT_EQ(get("config.json.bak2"), "older");
    }
  }
}

TEST_F(ConfigStore, BackupsRotateAndStayPrivate) {
  // `atomic_write_file` does not create the folder it writes into; the next test shows it failing
  // in a missing one.
  std::filesystem::create_directories(data());
  // Writing A, B and C leaves C in place, B one step back and A two steps back. The texts are one
  // byte long, so the size guard has no part in this.
  for (std::string text : {"A", "B", "C"}) ASSERT_TRUE(data::atomic_write_file(config_file(), text));
  EXPECT_EQ(get("config.json"), "C");
  EXPECT_EQ(get("config.json.bak"), "B");
  EXPECT_EQ(get("config.json.bak2"), "A");
  for (auto name : {"config.json", "config.json.bak", "config.json.bak2"}) EXPECT_EQ(mode_of(data() / name), 0600u) << name;
  // Nothing else is left beside them.
  std::size_t files = 0;
  // The iterator lists hidden names too, so a temporary file left under a leading dot would raise
  // the count.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(data())) ++files;
  EXPECT_EQ(files, 3u);
}

TEST_F(ConfigStore, EachStepOfTheWriterReportsItsOwnFailure) {
  // Without the folder the temporary file cannot be created, so the save stops at its first step
  // and the message names that step.
  auto written = data::atomic_write_file(data() / "missing" / "config.json", "{}");
  EXPECT_EQ(written, fail("Failed to write temp config: No such file or directory"));
  // A folder in the target's place takes the temporary file but not the rename.
  std::filesystem::create_directories(config_file() / "inside");
  // 302 bytes are well past the fewer than 100 that the size guard refuses, so the guard cannot be
  // what stops this write, whatever size the folder reports.
  written = data::atomic_write_file(config_file(), std::string(300, ' ') + "{}");
  EXPECT_EQ(written, fail("Failed to rename temp config: Is a directory"));
  std::size_t left = 0;
  // Each entry other than the folder adds one, so a failed rename that leaves its temporary file
  // behind shows up here.
  for (const auto& e : std::filesystem::directory_iterator(data())) left += e.path() != config_file();
  EXPECT_EQ(left, 0u) << "the temporary file stays behind";
}

TEST_F(ConfigStore, AnUpdateThatChangesNothingLeavesFileAndBackupsAlone) {
  put("config.json", json::dump_pretty(Json{{"a", 1}}));
  ASSERT_TRUE(data::update_config([](Json& config) -> Status {
    // Assigning the value already there leaves the document equal to what was read, and the update
    // then skips the write. Without that skip, updates that change nothing would rotate the real
    // earlier versions out of the two backups.
    config["a"] = 1;
    return {};
  }));
  // A write over an existing file makes a backup, so its absence is the sign that nothing was
  // written.
  EXPECT_FALSE(exists("config.json.bak"));
  ASSERT_TRUE(data::update_config([](Json& config) -> Status {
    config["a"] = 2;
    return {};
  }));
  EXPECT_EQ(get("config.json.bak"), json::dump_pretty(Json{{"a", 1}}));
}

TEST_F(ConfigStore, WithoutAHomeFolderEveryOperationSaysSo) {
  // No home folder is known while this object lives. Each operation must report that itself and
  // not fall back to some other path or to an empty document.
  data::ScopedHomeFolder none(std::nullopt);
  const auto no_home = fail("Could not find home directory");
  EXPECT_EQ(data::get_config_path(), Result<std::filesystem::path>(no_home));
  EXPECT_EQ(read_raw_config(), Result<Json>(no_home));
  EXPECT_EQ(data::write_raw_json(Json::object()), Status(no_home));
  EXPECT_EQ(data::update_config([](Json&) -> Status { return {}; }), Status(no_home));
}

TEST_F(ConfigStore, AnUpdateNeverReplacesAFileItCannotReadOrParse) {
  // Long enough to pass the size guard: only the reader's refusal protects it.
  const std::string keys = R"("pinHash":"$2b$12$abcdefghijklmnopqrstuu5tQ4TqfSYbYDAl3OwW8Ql9V8SSaJ6C","providerKeys":["openai","anthropic","google"])";
  struct Case {
    std::string name;
    std::string content;
    std::string error_start;
  };
  // These are files that can be read but hold damaged content. `read_raw_config` gives an empty
  // object for the second kind, but an update must not start from that, because saving it would
  // replace the user's keys with a nearly empty document.
  const std::vector<Case> cases = {
      {"does not parse", "{" + keys + ",}", "trailing comma at line 1 column"},
      {"not UTF-8", "{" + keys + ",\"x\":\"\xFF\xFE\"}", "Failed to read config file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data());
    put("config.json", c.content);
    // The refusal must come before the callback runs, so that a change is not made to a document
    // that stands for nothing on the disk.
    bool called = false;
    auto updated = data::update_config([&](Json& config) -> Status {
      called = true;
      config["activeBusinessId"] = "biz_1";
      return {};
    });
    ASSERT_FALSE(updated);
    EXPECT_TRUE(updated.error().starts_with(c.error_start)) << updated.error();
    EXPECT_FALSE(called);
    EXPECT_TRUE(get("config.json") == c.content) << "the file changed";
    EXPECT_FALSE(exists("config.json.bak"));
    // Only a file that no read can take is moved aside. A damaged one stays at its name, where it
    // can still be repaired by hand.
    EXPECT_FALSE(exists("config.json.unreadable"));
  }
}

// One that no read can ever take (past the bound, a folder, a FIFO) could
// never be replaced: it moves aside unread under a name that says what it is,
// apart from the writer's own backups, and the update starts from an empty
// object. Readers take
// it for an empty file without waiting on a FIFO.
TEST_F(ConfigStore, AnUpdateMovesAFileNoReadCanTakeAsideAndGoesThrough) {
  // The wrapping characters take 8 bytes, six before the text and two after, so the file is 8
  // bytes past the bound.
  const std::string big = "{\"x\":\"" + std::string(data::kMaxTextFileBytes, 'x') + "\"}";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::function<bool(const std::filesystem::path&)> moved;  // what is found aside
  };
  const std::vector<Case> cases = {
      {"past the bound", [&] { put("config.json", big); },
       [&](const std::filesystem::path& p) { return std::filesystem::file_size(p) == big.size(); }},
      {"a folder", [&] { std::filesystem::create_directories(config_file() / "inside"); },
       [](const std::filesystem::path& p) { return std::filesystem::is_directory(p / "inside"); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(config_file().c_str(), 0600), 0); },
       [](const std::filesystem::path& p) { return std::filesystem::status(p).type() == std::filesystem::file_type::fifo; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data());
    std::filesystem::create_directories(data());
    c.make();
    EXPECT_EQ(read_raw_config(), Result<Json>(Json::object()));
    // Keeps what the callback was handed, to show that the update began with an empty object and
    // not with an error.
    Json seen;
    auto updated = data::update_config([&](Json& config) -> Status {
      seen = config;
      config["activeBusinessId"] = "biz_1";
      return {};
    });
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(seen, Json::object());
    EXPECT_EQ(read_raw_config(), Result<Json>(Json{{"activeBusinessId", "biz_1"}}));
    // With the old file moved away, the writer finds nothing at the name and so has nothing to
    // back up.
    EXPECT_FALSE(exists("config.json.bak")) << "the writer's first backup is not the copy set aside";
    EXPECT_TRUE(c.moved(config_file().string() + ".unreadable"));
    // The next update backs up the new file as usual, and the copy set aside stays.
    ASSERT_TRUE(data::update_config([](Json& config) -> Status {
      config["k"] = "v";
      return {};
    }));
    ASSERT_TRUE(data::update_config([](Json& config) -> Status {
      config["k"] = "w";
      return {};
    }));
    // The three updates wrote the business alone, then with "v", then with "w". The last is in
    // place, so ".bak" holds "v" and ".bak2" the first document. The copy set aside has its own
    // name and takes no part in this rotation.
    EXPECT_EQ(get("config.json.bak"), json::dump_pretty(Json{{"activeBusinessId", "biz_1"}, {"k", "v"}}));
    EXPECT_EQ(get("config.json.bak2"), json::dump_pretty(Json{{"activeBusinessId", "biz_1"}}));
    EXPECT_TRUE(c.moved(config_file().string() + ".unreadable"));
  }
  // A second one takes the next name.
  put("config.json", big);
  // The last case of the loop left its FIFO at "config.json.unreadable", so that name is taken and
  // must not be overwritten. The callback changes nothing, which shows that setting the file aside
  // does not depend on a change.
  ASSERT_TRUE(data::update_config([](Json&) -> Status { return {}; }));
  EXPECT_EQ(std::filesystem::file_size(config_file().string() + ".unreadable (2)"), big.size());
  // At the bound the file is read and updated in place.
  std::filesystem::remove_all(data());
  std::filesystem::create_directories(data());
  // The same 8 wrapping bytes are taken off the text here, so the file is exactly
  // `kMaxTextFileBytes` long, the largest size still read.
  const std::string at_bound = "{\"x\":\"" + std::string(data::kMaxTextFileBytes - 8, 'x') + "\"}";
  put("config.json", at_bound);
  // The file being replaced is far above 200 bytes, so a document such as {"k":"v"} would be
  // refused by the size guard and the test would fail for the wrong reason.
  const std::string kept(100, 'v');  // past the size guard's "fewer than 100"
  ASSERT_TRUE(data::update_config([&](Json& config) -> Status {
    config.erase("x");
    config["k"] = kept;
    return {};
  }));
  EXPECT_EQ(read_raw_config(), Result<Json>(Json{{"k", kept}}));
  EXPECT_EQ(get("config.json.bak"), at_bound);
  EXPECT_FALSE(exists("config.json.unreadable"));
}

// As with the wallet list: a link at the name is left a link. What it names
// is set aside when no read can take it (a FIFO), and the file it names is
// the one replaced, whole or damaged.
TEST_F(ConfigStore, ALinkAtTheNameStaysALinkAndWhatItNamesIsSetAsideAndReplaced) {
  namespace fs = std::filesystem;
  // Outside the data folder, so that what happens beside the target can be told apart from what
  // happens beside the link.
  const fs::path elsewhere = data().parent_path() / "elsewhere";
  for (const char* kind : {"a FIFO", "a file"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(data());
    fs::remove_all(elsewhere);
    fs::create_directories(data());
    fs::create_directories(elsewhere);
    const fs::path target = elsewhere / "settings.json";
    if (std::string(kind) == "a FIFO") ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    else test::write_file(target, R"({"kept":true})");
    fs::create_symlink(target, config_file());
    ASSERT_TRUE(data::update_config([](Json& config) -> Status {
      config["activeBusinessId"] = "biz_1";
      return {};
    }));
    EXPECT_TRUE(fs::is_symlink(config_file())) << "the link was replaced";
    EXPECT_EQ(fs::read_symlink(config_file()), target);
    // `symlink_status` looks at the entry itself; following a link set aside could report a
    // missing target as no entry at all.
    EXPECT_FALSE(fs::exists(fs::symlink_status(config_file().string() + ".bak.2"))) << "the link was set aside";
    if (std::string(kind) == "a FIFO") {
      EXPECT_EQ(read_raw_config(), Result<Json>(Json{{"activeBusinessId", "biz_1"}}));
      int fifos = 0;
      // The prefix ends in a dot, so "settings.json" itself does not count, only a name made from
      // it with something added. Exactly one such FIFO must lie in the target's folder.
      for (const auto& entry : fs::directory_iterator(elsewhere))
        fifos += entry.symlink_status().type() == fs::file_type::fifo &&
                 entry.path().filename().native().starts_with("settings.json.");
      EXPECT_EQ(fifos, 1) << "the FIFO was not set aside beside itself";
    } else {
      // The target could be read, so the update works on its content through the link, and "kept"
      // survives beside the new key.
      EXPECT_EQ(read_raw_config(), Result<Json>(Json{{"activeBusinessId", "biz_1"}, {"kept", true}}));
    }
    // The plain writer must follow the link as the update does: the link stays and the file it
    // names gets the new document.
    ASSERT_TRUE(data::write_raw_json(Json{{"k", "v"}}));
    EXPECT_TRUE(fs::is_symlink(config_file()));
    EXPECT_EQ(json::parse(test::read_file(target)), Result<Json>(Json{{"k", "v"}}));
  }
}

// The writer's two backups stay in the data folder as "config.json.bak" and
// "config.json.bak2", whatever a link at the name leads to: none is named
// from the link's target or lands beside it, over the user's own files there.
TEST_F(ConfigStore, TheBackupsStayInTheDataFolderWhateverALinkAtTheNameLeadsTo) {
  namespace fs = std::filesystem;
  // Stands for a folder of the user's own, next to the data folder, where the writer may replace
  // the link's target but must not touch its neighbours.
  const fs::path notes = data().parent_path() / "notes";
  struct Row {
    std::string name;
    std::string link_to;  // "" for a plain file at the name
    bool fifo;
  };
  const Row rows[] = {
      {"a plain file", "", false},
      {"a link to a file of another name", "my.conf", false},
      {"a link to a FIFO", "fifo", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(data());
    fs::remove_all(notes);
    fs::create_directories(data());
    fs::create_directories(notes);
    // The user's own files beside the target, named as a backup of it would be.
    test::write_file(notes / "my.json.bak", "the user's own");
    // For the target "my.conf", swapping the extension for ".json.bak" would give exactly these
    // names. Backups named from the target would therefore destroy these two files.
    test::write_file(notes / "my.json.bak2", "the user's own too");
    if (row.link_to.empty()) {
      put("config.json", R"({"n":0})");
    } else {
      const fs::path target = notes / row.link_to;
      if (row.fifo) ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
      else test::write_file(target, R"({"n":0})");
      fs::create_symlink(target, config_file());
    }
    // Three updates fill both backups whatever was there at first: 3 is in place, 2 in ".bak" and
    // 1 in ".bak2". The starting 0 has dropped out by then, and the FIFO had no document to back
    // up.
    for (int n = 1; n <= 3; ++n)
      ASSERT_TRUE(data::update_config([n](Json& config) -> Status {
        config["n"] = n;
        // 120 letters keep each written document above the fewer than 100 bytes at which the size
        // guard could step in.
        config["pad"] = std::string(120, 'p');
        return {};
      }));
    // Gives -1 for a text that does not parse, is no object or has no "n", so a bad backup fails
    // the comparison below with a plain number.
    auto n_in = [](const fs::path& p) {
      auto parsed = json::parse(test::read_file(p));
      return parsed && parsed->is_object() ? parsed->value("n", -1) : -1;
    };
    EXPECT_EQ(n_in(data() / "config.json.bak"), 2);
    EXPECT_EQ(n_in(data() / "config.json.bak2"), 1);
    EXPECT_EQ(test::read_file(notes / "my.json.bak"), "the user's own");
    EXPECT_EQ(test::read_file(notes / "my.json.bak2"), "the user's own too");
    // Catches a backup under some other name made from the target, such as "fifo.json.bak", which
    // the two checks of known files would miss.
    for (const auto& entry : fs::directory_iterator(notes))
      EXPECT_FALSE(entry.path().filename().native().find(".json.bak") != std::string::npos &&
                   !entry.path().filename().native().starts_with("my.json.bak"))
          << entry.path();
    // A plain file must not have become a link, nor a link a plain file.
    EXPECT_EQ(fs::is_symlink(config_file()), !row.link_to.empty());
  }
}

TEST_F(ConfigStore, AnUpdateStartsFromAnEmptyObjectOnlyForAMissingOrBlankFile) {
  // Blank means the same here as for the reader: a byte-order mark and white space hold nothing
  // that a save could lose, unlike the damaged files that an update refuses.
  for (std::optional<std::string> content : {std::optional<std::string>(), std::optional<std::string>(kByteOrderMark + " \n")}) {
    std::filesystem::remove_all(data());
    if (content) put("config.json", *content);
    ASSERT_TRUE(data::update_config([](Json& config) -> Status {
      EXPECT_EQ(config, Json::object());
      config["k"] = "v";
      return {};
    }));
    EXPECT_EQ(read_raw_config(), Result<Json>(Json{{"k", "v"}}));
  }
}

TEST_F(ConfigStore, ARefusedChangeWritesNothing) {
  put("config.json", R"({"a":1})");
  auto updated = data::update_config([](Json& config) -> Status {
    // The change is made to the document in memory before the callback fails. The update must look
    // at the returned status and drop the changed value; the callback's own message comes back
    // unaltered.
    config["a"] = 2;
    return fail("no");
  });
  EXPECT_EQ(updated, fail("no"));
  // Compared as text, not as JSON: the compact form shows that the file was not even rewritten in
  // the indented layout.
  EXPECT_EQ(get("config.json"), R"({"a":1})");
}

TEST_F(ConfigStore, OverlappingUpdatesLoseNoChange) {
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        auto done = data::update_config([&](Json& config) -> Status {
          // Each update adds a key of its own and raises the shared count. Had two threads read
          // the same document before either wrote, the later write would drop the other's key and
          // repeat its count.
          config[fmt::format("t{}_{}", t, i)] = i;
          config["count"] = config.value("count", 0) + 1;
          return {};
        });
        // In a thread a failed ASSERT returns from this lambda only, so that thread stops while
        // the others go on; the totals after the join then come out short as well.
        ASSERT_TRUE(done) << done.error();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto config = read_raw_config();
  ASSERT_TRUE(config);
  // Eight threads with five updates each give 40 distinct keys, and "count" makes 41. The count
  // itself must be 40, one for each update.
  EXPECT_EQ(config->size(), static_cast<std::size_t>(kThreads * kEach + 1));
  EXPECT_EQ((*config)["count"], kThreads * kEach);
}

}  // namespace
}  // namespace korv::test
