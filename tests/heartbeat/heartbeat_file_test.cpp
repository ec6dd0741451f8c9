// "HEARTBEAT.md": where it is found, the front matter's settings and errors,
// and the checklist items with their tags, texts and ids.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "heartbeat/heartbeat_file.hpp"
#include "support/temp_dir.hpp"

namespace korv::heartbeat {
namespace {

namespace fs = std::filesystem;

// Feeds texts and files to the heartbeat loader and checks the settings, items or error that come
// out. Most tests go through a real workspace folder, so the search for the file, the size and
// UTF-8 checks, the front matter and the checklist are all passed in turn. Others call the
// checklist reader or the front matter reader directly to look at one step alone. The temporary
// folder used here is gone once the result is returned.
Result<HeartbeatFile> load_text(const std::string& content) {
  test::TempDir dir;
  test::write_file(dir / "HEARTBEAT.md", content);
  return load_heartbeat_config(dir.path().string());
}

TEST(HeartbeatFile, TheWorkspaceCopyComesFirstThenKorvThenZarn) {
  test::TempDir dir;
  const std::string ws = dir.path().string();
  auto none = load_heartbeat_config(ws);
  // Having no file at all is not an error: the result is an empty checklist with default settings,
  // such as an interval of 30.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->checks.empty());
  EXPECT_EQ(none->config.interval, 30u);

  // The copies are added from last choice to first and the earlier ones stay in place, so each new
  // text read proves that its folder comes before the others.
  test::write_file(dir / ".zarn" / "HEARTBEAT.md", "- [ ] zarn");
  EXPECT_EQ(load_heartbeat_config(ws)->checks.at(0).text, "zarn");
  test::write_file(dir / ".korv" / "HEARTBEAT.md", "- [ ] korv");
  EXPECT_EQ(load_heartbeat_config(ws)->checks.at(0).text, "korv");
  test::write_file(dir / "HEARTBEAT.md", "- [ ] top");
  EXPECT_EQ(load_heartbeat_config(ws)->checks.at(0).text, "top");

  // A folder of that name is found first and cannot be read.
  fs::remove(dir / "HEARTBEAT.md");
  fs::create_directories(dir / "HEARTBEAT.md");
  auto folder = load_heartbeat_config(ws);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("Failed to read HEARTBEAT.md: ")) << folder.error();
}

// A candidate that leads nowhere readable (a link that loops or names
// nothing, at the name or on the way) is passed for the next one: the call
// reads the next copy rather than failing.
TEST(HeartbeatFile, ACandidateThatLeadsNowhereIsPassedForTheNext) {
  test::TempDir dir;
  const struct Row {
    const char* workspace;
    std::function<void(const fs::path&)> arrange;
    const char* read;  // the text of the copy read
  } rows[] = {
      {"a link at the name that loops",
       [](const fs::path& ws) { fs::create_symlink("HEARTBEAT.md", ws / "HEARTBEAT.md"); }, "korv"},
      {"a link at the name to nothing",
       [](const fs::path& ws) { fs::create_symlink("gone.md", ws / "HEARTBEAT.md"); }, "korv"},
      {"links on the way that loop",
       [](const fs::path& ws) {
         // The real folder has to go first, as a link cannot be created over it. Then .korv leads
         // to .zarn-loop and back to .korv, which leaves .zarn as the only copy that can be
         // reached.
         fs::remove_all(ws / ".korv");
         fs::create_directory_symlink(".zarn-loop", ws / ".korv");
         fs::create_directory_symlink(".korv", ws / ".zarn-loop");
       },
       "zarn"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.workspace);
    const fs::path ws = dir / row.workspace;
    test::write_file(ws / ".korv" / "HEARTBEAT.md", "- [ ] korv");
    test::write_file(ws / ".zarn" / "HEARTBEAT.md", "- [ ] zarn");
    // Runs after both copies are written, so each arrangement only has to spoil the candidates
    // that come before the expected one.
    row.arrange(ws);
    auto loaded = load_heartbeat_config(ws.string());
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->checks.size(), 1u);
    EXPECT_EQ(loaded->checks[0].text, row.read);
  }
}

// A pipe, a device or an oversized file in its place fails as a read at
// once: nothing waits for a writer, nothing reads without end.
TEST(HeartbeatFile, OnlyARegularFileWithinTheBoundIsRead) {
  test::TempDir dir;
  const auto ws = [&](const std::string& name) {
    fs::create_directories(dir / name);
    return dir / name;
  };
  ASSERT_EQ(::mkfifo((ws("fifo") / "HEARTBEAT.md").c_str(), 0600), 0);
  // Unlike a link to nothing, this one leads to something that exists, so the loader stops here
  // with an error instead of trying the next candidate.
  fs::create_symlink("/dev/zero", ws("zero") / "HEARTBEAT.md");
  const std::string item = "- [ ] a\n";
  // The bound is inclusive. The item takes 8 bytes, so 1048568 filler bytes make exactly 1048576,
  // and one more in "over" is refused. The filler line is no item, hence "checks: 1".
  test::write_file(ws("limit") / "HEARTBEAT.md", item + std::string(kMaxHeartbeatFileBytes - item.size(), 'x'));
  test::write_file(ws("over") / "HEARTBEAT.md", item + std::string(kMaxHeartbeatFileBytes + 1 - item.size(), 'x'));
  const struct {
    const char* workspace;
    std::string expected;  // the error, or "checks: N"
  } cases[] = {
      {"fifo", "Failed to read HEARTBEAT.md: Not a regular file"},
      {"zero", "Failed to read HEARTBEAT.md: Not a regular file"},
      {"over", "Failed to read HEARTBEAT.md: File is larger than 1048576 bytes"},
      {"limit", "checks: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspace);
    const std::string folder = (dir / c.workspace).string();
    // Loads on a thread of its own so that a loader stuck on the pipe shows up as a timeout here
    // instead of hanging the test.
    auto loading = std::async(std::launch::async, [folder] { return load_heartbeat_config(folder); });
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the loader waited on the file";
      // Gives a reader stuck on the pipe its end of file, so the test ends.
      const int fd = ::open((dir / c.workspace / "HEARTBEAT.md").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      continue;
    }
    auto loaded = loading.get();
    EXPECT_EQ(loaded ? "checks: " + std::to_string(loaded->checks.size()) : loaded.error(), c.expected);
  }
}

TEST(HeartbeatFile, TextThatIsNotUtf8IsAReadError) {
  // The byte E9 opens a three-byte sequence in UTF-8, and here nothing follows it.
  auto r = load_text("- [ ] caf\xE9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read HEARTBEAT.md: stream did not contain valid UTF-8");
}

TEST(HeartbeatFile, FrontMatterSettings) {
  struct Case {
    std::string file;
    std::uint64_t interval;
    bool enabled;
    bool show_ok;
    std::string target;
    std::size_t checks;
  };
  // A null setting keeps its default and unknown keys are ignored. A plain 5 is taken as the text
  // "5" for the target, and an empty target stays empty instead of becoming "ui". Interval takes
  // the whole unsigned 64-bit range, 0 included. The opening line must be the very first and hold
  // only "---" with optional spaces, so a blank line, a suffix or a byte order mark before it
  // turns the block into body text.
  const Case cases[] = {
      {"---\ninterval: 5\n---\n- [ ] a", 5, true, false, "ui", 1},
      {"---\r\ninterval: 5\r\nshowOk: true\r\n---\r\n- [ ] a\r\n", 5, true, true, "ui", 1},
      {"  ---  \ninterval: 7\n---\n", 7, true, false, "ui", 0},
      {"---\n---\n- [ ] a", 30, true, false, "ui", 1},
      {"---\n\n# only a comment\n\n---\n- [ ] a", 30, true, false, "ui", 1},
      {"---\nenabled: null\n---\n", 30, true, false, "ui", 0},
      {"---\nenabled:\n---\n", 30, true, false, "ui", 0},
      {"---\nenabled: false\ncolor: red\nnested: {a: [1, 2]}\n---\n", 30, false, false, "ui", 0},
      {"---\ndefaultTarget: 5\n---\n", 30, true, false, "5", 0},
      {"---\ndefaultTarget: ''\n---\n", 30, true, false, "", 0},
      {"---\ninterval: 0\n---\n", 0, true, false, "ui", 0},
      {"---\ninterval: 18446744073709551615\n---\n", 18446744073709551615ull, true, false, "ui", 0},
      // These open no front matter: the YAML is body text.
      {"\n---\ninterval: 5\n---\n- [ ] a", 30, true, false, "ui", 1},
      {"---yaml\ninterval: 5\n---\n- [ ] a", 30, true, false, "ui", 1},
      {"\xEF\xBB\xBF---\ninterval: 5\n---\n- [ ] a", 30, true, false, "ui", 1},
  };
  for (const auto& c : cases) {
    auto r = load_text(c.file);
    ASSERT_TRUE(r) << c.file << ": " << r.error();
    EXPECT_EQ(r->config.interval, c.interval) << c.file;
    EXPECT_EQ(r->config.enabled, c.enabled) << c.file;
    EXPECT_EQ(r->config.show_ok, c.show_ok) << c.file;
    EXPECT_EQ(r->config.default_target, c.target) << c.file;
    EXPECT_EQ(r->checks.size(), c.checks) << c.file;
  }
  // No closing line: everything after the opening line is front matter.
  auto open = load_text("---\ninterval: 9\nshowOk: true\n");
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(open->config.interval, 9u);
  EXPECT_TRUE(open->checks.empty());
}

TEST(HeartbeatFile, FrontMatterErrors) {
  struct Case {
    std::string yaml;
    std::string contains;
  };
  // An explicit null is refused, while an empty or comment-only block in the test above gives
  // defaults. A repeated key counts as a duplicate even when its first value is null. Types are
  // strict: a quoted "5" is no number and "yes" is no boolean. With both times absent, the missing
  // start is the one reported.
  const Case cases[] = {
      {"~", "expected struct HeartbeatFrontmatter"},
      {"null", "expected struct HeartbeatFrontmatter"},
      {"- a\n- b", "expected struct HeartbeatFrontmatter"},
      {"just text", "expected struct HeartbeatFrontmatter"},
      {"interval: 5\ninterval: 6", "duplicate field `interval`"},
      {"interval: ~\ninterval: 6", "duplicate field `interval`"},
      {"interval: \"5\"", "invalid type: string \"5\", expected u64"},
      {"interval: -1", "invalid value: integer `-1`, expected u64"},
      {"interval: 1.5", "expected u64"},
      {"enabled: [true]", "invalid type: sequence, expected a boolean"},
      {"enabled: yes", "expected a boolean"},
      {"? [a, b]\n: 1", "expected field identifier"},
      {"activeHours: 5", "expected struct ActiveHours"},
      {"activeHours: {}", "missing field `start`"},
      {"activeHours:\n  end: '18:00'", "missing field `start`"},
      {"activeHours:\n  start: '09:00'", "missing field `end`"},
      {"activeHours:\n  start: a\n  start: b\n  end: c", "duplicate field `start`"},
      {"activeHours:\n  start: a\n  end: b\n  daysOfWeek: [1, -2]", "expected u32"},
      {"activeHours:\n  start: a\n  end: b\n  daysOfWeek: 3", "expected a sequence"},
      {"interval: [", "yaml-cpp"},
  };
  for (const auto& c : cases) {
    // The body holds a good item, yet bad front matter fails the whole load and does not fall back
    // to defaults.
    auto r = load_text("---\n" + c.yaml + "\n---\n- [ ] a\n");
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_TRUE(r.error().starts_with("Failed to parse HEARTBEAT frontmatter: ")) << r.error();
    EXPECT_NE(r.error().find(c.contains), std::string::npos) << c.yaml << " -> " << r.error();
  }
}

TEST(HeartbeatFile, ActiveHoursBlock) {
  // The times are kept as written, so an unquoted 09:00 stays "09:00" and a bare 9 becomes "9".
  // Loading does not check ranges either: day 9 is kept, and the unknown key is ignored.
  auto r = load_text(
      "---\nactiveHours:\n  start: 09:00\n  end: 9\n  timezone: Europe/Paris\n  daysOfWeek: [1, 2, 9]\n  "
      "other: x\n---\n");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->config.active_hours);
  EXPECT_EQ(r->config.active_hours->start, "09:00");
  EXPECT_EQ(r->config.active_hours->end, "9");
  EXPECT_EQ(r->config.active_hours->timezone, "Europe/Paris");
  EXPECT_EQ(r->config.active_hours->days_of_week, (std::vector<std::uint32_t>{1, 2, 9}));

  // A null block counts as no block, whereas an empty map is an error for its missing start.
  auto none = load_text("---\nactiveHours: ~\n---\n");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->config.active_hours);
  // Only start and end are required, and any text passes for them at this stage. Null in the other
  // two leaves them unset.
  auto bare = load_text("---\nactiveHours: {start: a, end: b, timezone: null, daysOfWeek: null}\n---\n");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(bare->config.active_hours->timezone);
  EXPECT_FALSE(bare->config.active_hours->days_of_week);
}

struct Item {
  std::string text;
  std::string id;
  bool pending;
};

// Reads a body without going through a file, so no front matter is looked for.
std::vector<Item> items_of(const std::string& body) {
  std::vector<Item> out;
  for (const auto& c : read_checklist(body)) out.push_back({c.text, c.id, c.pending});
  return out;
}

TEST(HeartbeatFile, ChecklistItems) {
  struct Case {
    std::string body;
    std::vector<std::string> texts;  // pending ones start with "?"
  };
  // An item is "-" or "*", white space, a box holding one space, x or X, white space, then text.
  // Indentation is allowed and code fences have no effect. White space may cross a line end, so an
  // empty "- [ ]" takes the next line as its text; that line's own box is then removed like a tag,
  // which leaves "-  Real item" with two spaces. An item made of a tag alone stays, with empty
  // text.
  const Case cases[] = {
      {"- [ ] Check inbox", {"?Check inbox"}},
      {"* [x] Done\n- [X] Done too", {"Done", "Done too"}},
      {"-[ ] a\n+ [ ] a\n1. [ ] a\n- [] a\n- [ ]a\n> - [ ] a", {}},
      {"    - [ ] indented\n```\n- [ ] fenced\n```", {"?indented", "?fenced"}},
      {"- [ ]\n- [ ] Real item", {"?-  Real item"}},
      {"- [ ] [target=ui]", {"?"}},
      {"- [ ] trailing   \r\n- [ ] next\r\n", {"?trailing", "?next"}},
      // Items set off by white space that is not ASCII.
      {"\u3000-\u00A0[ ]\u2003wide spaces\u2003", {"?wide spaces"}},
      {"-\u2028[ ] across a line separator", {"?across a line separator"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& i : items_of(c.body)) got.push_back((i.pending ? "?" : "") + i.text);
    EXPECT_EQ(got, c.texts) << c.body;
  }
}

TEST(HeartbeatFile, TagsTextsAndIds) {
  // Each tag is cut out of the text but the spaces around it stay, so "inbox [target=ui] for"
  // keeps two spaces; only the ends are trimmed.
  auto checks = read_checklist(
      "- [ ] Check inbox [target=ui] for urgent e-mails!\n"
      "- [ ] Pay [channel=sms] [target= ops ] [target=second] [emoji=\U0001F4B0] [schedule=daily]\n"
      "- [ ] Odd [Target=x] [target=] tags\n"
      "- [ ] \u041F\u0440\u0438\u0432\u0435\u0442\n"
      "- [ ] --Caf\u00e9 au lait 2--\n");
  ASSERT_EQ(checks.size(), 5u);
  EXPECT_EQ(checks[0].text, "Check inbox  for urgent e-mails!");
  // The id is the lower-cased text with each run of characters other than ASCII letters and digits
  // turned into one hyphen, and none left at the ends. The double space therefore gives a single
  // hyphen and the final "!" gives nothing.
  EXPECT_EQ(checks[0].id, "check-inbox-for-urgent-e-mails");
  EXPECT_EQ(checks[0].target, "ui");
  EXPECT_FALSE(checks[0].channel);
  EXPECT_FALSE(checks[0].emoji);

  // The first target wins over the later "second", and its value keeps its inner spaces.
  EXPECT_EQ(checks[1].target, " ops ");
  EXPECT_EQ(checks[1].channel, "sms");
  EXPECT_EQ(checks[1].emoji, "\U0001F4B0");
  EXPECT_EQ(checks[1].schedule, "daily");
  EXPECT_EQ(checks[1].text, "Pay");

  // Keys are case-sensitive and a tag without a value sets nothing. Both brackets are still
  // removed, leaving three spaces in the text.
  EXPECT_FALSE(checks[2].target);
  EXPECT_EQ(checks[2].text, "Odd   tags");
  EXPECT_EQ(checks[2].id, "odd-tags");

  // Cyrillic has no ASCII letters to keep, so an id can be empty. In the next item "é" and the
  // space after it form one run and become one hyphen.
  EXPECT_EQ(checks[3].id, "");
  EXPECT_EQ(checks[4].id, "caf-au-lait-2");
}

TEST(HeartbeatFile, CrlfFilesReadLikeLineFeedFiles) {
  const std::string lf = "---\ninterval: 3\n---\n# Pulse\n- [ ] One [target=ui]\n- [x] Two\n";
  std::string crlf;
  // Swaps each line feed for a CR LF pair, so the two files differ in their line ends alone.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = load_text(lf);
  auto b = load_text(crlf);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->config.interval, b->config.interval);
  // Must hold before the loop, which indexes both lists by the size of the first.
  ASSERT_EQ(a->checks.size(), b->checks.size());
  for (std::size_t i = 0; i < a->checks.size(); ++i) {
    EXPECT_EQ(a->checks[i].text, b->checks[i].text);
    EXPECT_EQ(a->checks[i].target, b->checks[i].target);
    EXPECT_EQ(a->checks[i].pending, b->checks[i].pending);
  }
}

}  // namespace
}  // namespace korv::heartbeat

namespace korv::heartbeat {
namespace {

TEST(HeartbeatFile, HostileFrontMatterIsAnErrorOrReadNeverACrash) {
  // Each list names the one before it nine times. The first stands for 9 values and the tenth,
  // "j", for 9^10 = 3,486,784,401, so a reader that expanded aliases into copies would run out of
  // time or memory.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  // The cast back to char matters: c - 1 is an int, and fmt would print 97 instead of "a".
  for (char c = 'b'; c <= 'j'; ++c)
    laughs += fmt::format("{}: &{} [*{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}]\n", c, c, char(c - 1), char(c - 1),
                          char(c - 1), char(c - 1), char(c - 1), char(c - 1), char(c - 1), char(c - 1), char(c - 1));
  // The flag says whether the text must be readable. Deep nesting must end in an error instead of
  // exhausting the stack. The long target is more than a whole file may hold, so only a direct
  // call gets it this far. The last string is given its length of 16 because it would otherwise
  // stop at the NUL and read as a plain "interval: 5".
  const std::pair<std::string, bool> cases[] = {
      {"interval: " + std::string(100000, '['), false},
      {"activeHours: " + std::string(50000, '{'), false},
      {laughs + "interval: 4", true},
      {"hours: &h {start: '01:00', end: '02:00'}\nactiveHours: *h", true},
      {"interval: 99999999999999999999999", false},
      {"defaultTarget: " + std::string(1 << 20, 'x'), true},
      {std::string("interval: 5\0junk", 16), false},
  };
  for (const auto& [yaml, readable] : cases) {
    auto r = read_front_matter(yaml);
    // Cut short because some of these texts run to a megabyte.
    EXPECT_EQ(r.has_value(), readable) << yaml.substr(0, 60) << (r ? "" : " -> " + r.error().substr(0, 200));
  }
  // Being readable is not enough: the setting after the nested lists must still come through with
  // its value.
  EXPECT_EQ(read_front_matter(laughs + "interval: 4")->interval, 4u);
  // An alias works as the value of a known key, although the key that defines its anchor is
  // unknown and ignored.
  EXPECT_EQ(read_front_matter("hours: &h {start: '01:00', end: '02:00'}\nactiveHours: *h")->active_hours->end, "02:00");
}

}  // namespace
}  // namespace korv::heartbeat
