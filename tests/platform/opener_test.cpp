/*
 * Tests DesktopOpener with small shell scripts in a temporary folder that serves as its search
 * path, so no real desktop program is needed. The scripts and the tests talk through files in that
 * folder: .args holds what a script was given, .released lets a waiting script go on, and .ended
 * says it has finished. From these the tests learn which candidate ran and whether the call waited
 * for it. open waits and reports how the program ended, start returns while it is still running,
 * and both go down the same list of candidates. The registry test at the end uses an opener that
 * just records its calls.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/opener.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

using namespace korv;
using namespace std::chrono_literals;
using opener::DesktopOpener;

namespace {

// A folder of stand-in openers; each records its arguments, one per line.
class StandIns {
 public:
  // Mode 0755 matters twice: the file needs the execute bit, and others must not be able to write
  // it, because such a candidate is passed over.
  void add(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    test::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  // A stand-in that writes "$@" to <name>.args and exits with `code`.
  void recorder(const std::string& name, int code = 0, const std::string& extra = "") {
    // The redirection covers the whole loop, so the .args file appears even for a call without
    // arguments and holds only the latest run. Text in extra runs after the arguments are on disk
    // and before the exit.
    add(name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (dir_ / (name + ".args")).string() + "'\n" + extra +
                  "\nexit " + std::to_string(code));
  }
  std::string args_of(const std::string& name) const { return test::read_file(dir_ / (name + ".args")); }
  // Shell text that waits until release(name) (for a minute at most), then
  // marks `name` as ended: a program that ends only when the test says so.
  std::string held_until_released(const std::string& name) const {
    const auto released = (dir_ / (name + ".released")).string();
    // 600 rounds of 0.1 s make the minute. The limit keeps a script from running on for good when
    // a test fails before it calls release; the .ended file is written in that case too.
    return "i=0; while [ ! -e '" + released + "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; touch '" +
           (dir_ / (name + ".ended")).string() + "'";
  }
  void release(const std::string& name) const { test::write_file(dir_ / (name + ".released"), ""); }
  bool ended(const std::string& name) const { return std::filesystem::exists(dir_ / (name + ".ended")); }
  bool ran(const std::string& name) const { return std::filesystem::exists(dir_ / (name + ".args")); }
  std::string path() const { return dir_.path().string(); }
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  test::TempDir dir_;
};

DesktopOpener opener_on(const StandIns& stand_ins) { return DesktopOpener(DesktopOpener::default_candidates(), stand_ins.path()); }

}  // namespace

TEST(DesktopOpener, HandsTheTargetOverUnchangedAsOneArgument) {
  StandIns stand_ins;
  stand_ins.recorder("xdg-open");
  auto opener = opener_on(stand_ins);
  const std::vector<std::string> targets = {
      "https://example.com/a?b=1&c=2#frag",
      "/home/user/My Documents",
      "; touch /tmp/korv-opener-injected",
      "$(id) `id` '\"",
      "-not-an-option",
      "mailto:a@b.c",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(opener.open(target));
    EXPECT_EQ(stand_ins.args_of("xdg-open"), target + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/korv-opener-injected"));
}

TEST(DesktopOpener, WaitsForTheOpenerToExit) {
  StandIns stand_ins;
  const auto marker = stand_ins.folder() / "done";
  stand_ins.add("xdg-open", "sleep 0.4; touch '" + marker.string() + "'");
  ASSERT_TRUE(opener_on(stand_ins).open("x"));
  // Looked at right after open returns, with no waiting: the script creates the marker after 0.4
  // s, so an early return would find nothing.
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(DesktopOpener, FailureCarriesTheOpenersOwnText) {
  struct Case {
    std::string script;
    std::string message;
  };
  // The message takes the program's name, how it ended, and its error stream if that holds
  // anything, without the trailing newline. Standard output is left out, as the third row shows.
  // In the last row the shell kills itself, so there is a signal to report and no exit status.
  const std::vector<Case> cases = {
      {"echo \"xdg-open: no method available for opening '$1'\" >&2; exit 4",
       "xdg-open exited with status 4: xdg-open: no method available for opening 'bogus:thing'"},
      {"exit 3", "xdg-open exited with status 3"},
      {"echo noise on stdout; exit 1", "xdg-open exited with status 1"},
      {"kill -9 $$", "xdg-open was killed by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    StandIns stand_ins;
    stand_ins.add("xdg-open", c.script);
    // The next candidate would succeed, so going on after a failure would leave a trace.
    stand_ins.recorder("gio");
    auto result = opener_on(stand_ins).open("bogus:thing");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
    EXPECT_FALSE(stand_ins.ran("gio")) << "an opener that started and failed is the answer";
  }
}

TEST(DesktopOpener, FallsBackToTheNextOpenerThatCanBeStarted) {
  {
    StandIns stand_ins;
    stand_ins.recorder("gio");
    stand_ins.recorder("kde-open");
    ASSERT_TRUE(opener_on(stand_ins).open("https://a.test/"));
    // The candidate is "gio open", so its own word comes first and the target follows as a
    // separate argument.
    EXPECT_EQ(stand_ins.args_of("gio"), "open\nhttps://a.test/\n");
    EXPECT_FALSE(stand_ins.ran("kde-open"));
  }
  {
    // Present but not startable: a missing interpreter, no execute bit.
    StandIns stand_ins;
    // The file exists and may be executed, but the system cannot start it because its interpreter
    // is missing. That counts as not started, unlike a program that starts and then exits with a
    // failure.
    test::write_file(stand_ins.folder() / "xdg-open", "#!/nonexistent/interpreter\n");
    ::chmod((stand_ins.folder() / "xdg-open").c_str(), 0755);
    test::write_file(stand_ins.folder() / "gio", "#!/bin/sh\nexit 0\n");
    ::chmod((stand_ins.folder() / "gio").c_str(), 0644);
    stand_ins.recorder("wslview");
    ASSERT_TRUE(opener_on(stand_ins).open("t"));
    EXPECT_EQ(stand_ins.args_of("wslview"), "t\n");
  }
  {
    StandIns empty;
    auto result = opener_on(empty).open("t");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "no desktop opener found (tried xdg-open, gio open, gnome-open, kde-open5, kde-open, exo-open, wslview)");
  }
}

TEST(DesktopOpener, ProgramsLeftRunningByTheOpenerDoNotHoldItUp) {
  StandIns stand_ins;
  // Like a browser started by the opener: it keeps the error stream open,
  // here until the test lets it end.
  stand_ins.add("xdg-open", "(" + stand_ins.held_until_released("left") + "; echo late >&2) & exit 0");
  ASSERT_TRUE(opener_on(stand_ins).open("x"));
  EXPECT_FALSE(stand_ins.ended("left")) << "the opener's answer waited for the program it left running";
  stand_ins.release("left");
  // Waits for the leftover script to finish while its folder still exists; stand_ins deletes the
  // folder at the end of the test.
  EXPECT_TRUE(korv::test::wait_until([&] { return stand_ins.ended("left"); }));
}

TEST(DesktopOpener, StartDoesNotWait) {
  StandIns stand_ins;
  // Lets go of the inherited streams so that only the opener's life counts.
  stand_ins.recorder("xdg-open", 0, "exec </dev/null >/dev/null 2>&1; " + stand_ins.held_until_released("opener"));
  ASSERT_TRUE(opener_on(stand_ins).start("/some/folder"));
  EXPECT_FALSE(stand_ins.ended("opener")) << "start waited for the opener";
  stand_ins.release("opener");
  EXPECT_TRUE(korv::test::wait_until([&] { return stand_ins.ended("opener"); }));
  EXPECT_EQ(stand_ins.args_of("xdg-open"), "/some/folder\n");

  StandIns empty;
  auto missing = opener_on(empty).start("/some/folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "No such file or directory (tried xdg-open, gio open, gnome-open, kde-open5, kde-open, exo-open, wslview)");
}

// Starting goes down the chain that opening goes down (a desktop without
// xdg-open still opens a folder), and a candidate passed over on the way is
// told once on standard error, however often the opener runs.
TEST(DesktopOpener, StartGoesDownTheChainOpenGoesDownAndTellsWhatItPassedOver) {
  StandIns stand_ins, shared;
  stand_ins.recorder("gio");
  shared.recorder("xdg-open");
  ::chmod((shared.folder() / "xdg-open").c_str(), 0777);  // others may change it
  // The shared folder comes first, so its xdg-open is met and rejected before gio in the second
  // folder is tried.
  const std::string search = shared.path() + ":" + stand_ins.path();
  DesktopOpener opener(DesktopOpener::default_candidates(), search);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(opener.start("/a/folder"));
  // start returns before the script has written its file, so this has to poll. It also lets the
  // first run finish before the next one overwrites the same .args file.
  ASSERT_TRUE(korv::test::wait_until([&] { return stand_ins.args_of("gio") == "open\n/a/folder\n"; }))
      << stand_ins.args_of("gio");
  ASSERT_TRUE(opener.open("/b/folder"));
  ASSERT_TRUE(opener.start("/c/folder"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Compared as a whole: a second notice from any of the three calls would fail it.
  EXPECT_EQ(err, "[Programs] xdg-open: passed over " + (shared.folder() / "xdg-open").string() +
                     ": it may be written by others\n");
  EXPECT_FALSE(shared.ran("xdg-open"));
}

TEST(DesktopOpener, DefaultOpenerSearchesThePathOfTheProcess) {
  StandIns stand_ins;
  stand_ins.recorder("xdg-open");
  // Copied into a string before PATH is changed, because the pointer from getenv may no longer be
  // valid after setenv. The old value is put back before the ASSERT, which may leave the test.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (stand_ins.path() + ":" + saved).c_str(), 1);
  auto result = DesktopOpener().open("via-path");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(stand_ins.args_of("xdg-open"), "via-path\n");
}

TEST(OpenerRegistry, InstalledOpenerServesTheFreeFunctions) {
  // open fails and start succeeds, so the test sees each free function hand back its own result
  // from the installed opener.
  struct Recording : opener::Opener {
    std::vector<std::string> calls;
    Status open(std::string_view t) override {
      calls.push_back("open " + std::string(t));
      return fail("refused");
    }
    Status start(std::string_view t) override {
      calls.push_back("start " + std::string(t));
      return {};
    }
  };
  auto recording = std::make_shared<Recording>();
  {
    opener::ScopedOpener scope(recording);
    EXPECT_EQ(opener::open_with_desktop("a").error(), "refused");
    EXPECT_TRUE(opener::start_with_desktop("b"));
  }
  EXPECT_EQ(recording->calls, (std::vector<std::string>{"open a", "start b"}));
  // The cast gives null for any other type, so this shows that the end of the scope brought the
  // default opener back.
  EXPECT_NE(dynamic_cast<DesktopOpener*>(&opener::current()), nullptr);
}
