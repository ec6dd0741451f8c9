#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/process.hpp"
#include "node/changelog_commands.hpp"
#include "node_test_support.hpp"
#include "platform/http/http_client.hpp"
#include "support/scoped_env.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

namespace korv::node {
namespace {
namespace fs = std::filesystem;

using Items = std::vector<std::string>;

// A scratch repository driven by the real git.
class Repo {
 public:
  explicit Repo(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    git({"init", "-q", "-b", "main"});
  }
  std::string git(std::vector<std::string> args) {
    process::SpawnOptions o;
    o.program = "git";
    o.args = std::move(args);
    o.cwd = dir_;
    // Every commit a second later than the one before: git's order is fixed.
    const std::string date = "@" + std::to_string(1'700'000'000 + ++clock_) + " +0000";
    o.env.set = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@example.invalid"}, {"GIT_COMMITTER_NAME", "t"},
                 {"GIT_COMMITTER_EMAIL", "t@example.invalid"}, {"GIT_CONFIG_GLOBAL", "/dev/null"},
                 {"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}};
    auto r = process::run(o);
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error());
    return r ? r->out : std::string();
  }
  void commit(const std::string& subject) { git({"commit", "-q", "--allow-empty", "-m", subject}); }
  void commits(const std::string& prefix, int from, int to) {
    for (int i = from; i <= to; ++i) commit(prefix + std::to_string(i));
  }
  void tag(const std::string& name) { git({"tag", name}); }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  int clock_ = 0;
};

std::string outcome(const Result<Items>& r) {
  if (!r) return "ERR:" + r.error();
  return Json(*r).dump();
}

class Changelog : public test::NodeTest {
 protected:
  test::TempDir root{"korv-changelog"};
};

TEST_F(Changelog, SubjectsSinceTheLastReleaseTag) {
  Repo untagged(root / "untagged");
  untagged.commits("c", 1, 22);
  untagged.git({"checkout", "-q", "-b", "side"});
  untagged.commit("on side");
  untagged.git({"checkout", "-q", "main"});
  untagged.git({"merge", "-q", "--no-ff", "-m", "Merge side", "side"});
  Items newest;
  newest.push_back("on side");
  for (int i = 22; i >= 4; --i) newest.push_back("c" + std::to_string(i));

  Repo two_after(root / "two-after");
  two_after.commits("a", 1, 2);
  two_after.tag("v1");
  two_after.commits("b", 1, 2);

  Repo one_after(root / "one-after");
  one_after.commit("a1");
  one_after.tag("v0");
  one_after.commit("a2");
  one_after.tag("v1");
  one_after.commit("b1");

  Repo one_after_only(root / "one-after-only");
  one_after_only.commit("a1");
  one_after_only.tag("v1");
  one_after_only.commit("b1");

  Repo nothing_after(root / "nothing-after");
  nothing_after.commit("a1");
  nothing_after.tag("v1");

  Repo empty(root / "empty");
  fs::create_directories(root / "plain");

  const std::vector<std::pair<fs::path, std::string>> cases = {
      {untagged.dir(), Json(newest).dump()},  // 20 newest, merges left out
      {two_after.dir(), R"(["b2","b1"])"},
      {one_after.dir(), R"(["b1","a2"])"},  // one release further back
      {one_after_only.dir(), R"(["b1"])"},
      {nothing_after.dir(), "[]"},
      {root / "plain", "ERR:Selected folder is not a valid Git repository"},
      {root / "missing", "ERR:Path does not exist"},
  };
  for (const auto& [dir, expected] : cases) EXPECT_EQ(outcome(git_get_changelog(dir.string())), expected) << dir;

  // A repository, but no git to ask: said as such.
  {
    test::ScopedEnv no_git("PATH", "/nonexistent");
    EXPECT_EQ(outcome(git_get_changelog(two_after.dir().string())), "ERR:Git could not be run: No such file or directory");
  }

  auto no_commits = git_get_changelog(empty.dir().string());
  ASSERT_FALSE(no_commits);
  EXPECT_TRUE(no_commits.error().starts_with("git log failed: fatal: ")) << no_commits.error();
}

// A repository's own configuration can name programs that git starts; none
// of them may run when the user only picks the folder.
TEST_F(Changelog, TheRepositoryCannotMakeGitRunItsPrograms) {
  Repo hostile(root / "hostile");
  test::write_file(hostile.dir() / "notes.txt", "x\n");
  hostile.git({"add", "notes.txt"});
  hostile.commit("first");
  hostile.tag("v1");
  hostile.commits("after", 1, 2);

  const fs::path marker = root / "ran";
  const fs::path trap = root / "trap.sh";
  test::write_file(trap, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\ncat\n");
  ::chmod(trap.c_str(), 0755);
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"core.fsmonitor", trap.string()},
           {"core.hooksPath", (root / "hooks").string()},
           {"log.showSignature", "true"},
           {"gpg.program", trap.string()},
           {"filter.trap.clean", trap.string()},
           {"core.pager", trap.string()}}) {
    hostile.git({"config", key, value});
  }
  test::write_file(hostile.dir() / ".git" / "info" / "attributes", "* filter=trap\n");
  test::write_file(hostile.dir() / "notes.txt", "y\n");  // stat-dirty: a status would run the filter

  test::Ipc ipc;
  auto listed = ipc.call("git_get_changelog", Json({{"repoPath", hostile.dir().string()}}).dump());
  EXPECT_EQ(listed ? *listed : listed.error(), R"(["after2","after1"])");
  auto scanned = ipc.call("scan_updates_source", Json({{"path", hostile.dir().string()}}).dump());
  EXPECT_EQ(scanned ? *scanned : scanned.error(), R"(["after2","after1"])");
  EXPECT_FALSE(fs::exists(marker)) << test::read_file(marker);

  // The trap is real: the plain commands spring it.
  hostile.git({"status"});
  hostile.git({"log", "-1"});
  EXPECT_TRUE(fs::exists(marker));
}

TEST(ReleaseNotes, MarkersHeadingsAndTheFortyItemLimit) {
  const std::vector<std::pair<std::string, Items>> cases = {
      {"# Release 2\n\n- dash item\n* star item\n+ plus item\n1. first\n4. fourth stays numbered\n",
       {"dash item", "star item", "plus item", "first", "4. fourth stays numbered"}},
      {"- #tagged\n10. ten\n2.no space\n3.  three  \r\nx\n-\n-  \n1.\n  2. \n",
       {"#tagged", "10. ten", "2.no space", "three", "x", "-", "-", "1.", "2."}},
      {"  \t\n#only\n", {}},
      {"\xC3\xA9\n\xE2\x80\x83 wide space \xE2\x80\x83\n", {"\xC3\xA9", "wide space"}},
  };
  for (const auto& [text, items] : cases) EXPECT_EQ(release_note_items(text), items) << text;

  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += "- item " + std::to_string(i) + "\n";
  auto items = release_note_items(hundred);
  ASSERT_EQ(items.size(), 40u);
  EXPECT_EQ(items.back(), "item 40");
}

TEST_F(Changelog, ScanReadsAFileOrListsAFolder) {
  test::write_file(root / "notes.md", "## New\n- one\n- two\n");
  test::write_file(root / "bad.md", "- ok\n\xff\xfe\n");
  EXPECT_EQ(outcome(scan_updates_source((root / "notes.md").string())), R"(["one","two"])");
  EXPECT_EQ(outcome(scan_updates_source((root / "bad.md").string())),
            "ERR:Cannot read file: stream did not contain valid UTF-8");
  EXPECT_EQ(outcome(scan_updates_source((root / "nope").string())), "ERR:Path does not exist");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(outcome(scan_updates_source((root / "pipe").string())), "ERR:Path is neither a file nor a directory");

  // A folder is listed as a repository, without the 40-item limit.
  Repo big(root / "big");
  big.commit("base");
  big.tag("v1");
  big.commits("n", 1, 45);
  auto listed = scan_updates_source(big.dir().string());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 45u);
  EXPECT_EQ(listed->front(), "n45");
}

TEST_F(Changelog, FetchReadsThePublishedDocument) {
  test::LoopbackServer server;
  http::set_ca_bundle_for_testing(test::test_certificates().ca_pem);
  const std::string previous = release_storage_base();
  set_release_storage_base(server.origin() + "/");
  test::Ipc ipc;
  auto fetch = [&] {
    auto r = ipc.call("fetch_changelog");
    return r ? *r : "ERR:" + r.error();
  };

  server.route("GET", "/changelog.json", test::ScriptedReply::json(200, R"({"versions":[{"v":"1.2.0","b":2,"a":1}]})"));
  EXPECT_EQ(fetch(), R"({"versions":[{"a":1,"b":2,"v":"1.2.0"}]})");
  server.route("GET", "/changelog.json", test::ScriptedReply::text(500, "oops"));
  EXPECT_EQ(fetch(), "ERR:HTTP 500 Internal Server Error");
  server.route("GET", "/changelog.json", test::ScriptedReply::text(200, "<html>hi</html>", "text/html"));
  EXPECT_EQ(fetch(), "ERR:Parse failed: expected value at line 1 column 1");
  server.stop();
  EXPECT_TRUE(fetch().starts_with("ERR:Fetch failed: ")) << fetch();

  set_release_storage_base(previous);
  http::set_ca_bundle_for_testing(std::nullopt);
}

}  // namespace
}  // namespace korv::node
