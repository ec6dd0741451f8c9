// Staging long (and marker-like) agent arguments in private files.
#include "agents/staging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <latch>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "data/data_folder.hpp"
#include "support/temp_dir.hpp"

namespace korv::agents {
namespace {

namespace fs = std::filesystem;

// Checks when a long argument is moved to a private file, where that file goes and who removes it.
// The tests pass a made-up environment built from a map, so the folder choice can be tried without
// changing the real variables. stash_large_arg returns the argument to send and, when it staged
// the text, the file's path, which the caller then has to delete. StagedArg wraps the same step
// and deletes the file when it goes out of scope.
EnvLookup env_of(std::map<std::string, std::string> values) {
  // The lambda owns its copy of the map, so the lookup stays valid after the caller's temporary is
  // gone.
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    // Unset and set-but-empty stay distinct, which the empty-value cases of the folder test need.
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The count is in units, not bytes: a three-byte unit repeated 2700 times gives 8100 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// lstat looks at the path itself, so a link is not mistaken for its target. A failure gives 0,
// which cannot equal the expected 0600 or 0700.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// KORV_DATA_DIR when absolute, else `.korv` in the profile folder: an
// absolute USERPROFILE, else the home folder. Nothing relative, which would
// be below the working folder.
TEST(Staging, DataFolderIsAnAbsoluteFolderNeverTheWorkingFolder) {
  data::ScopedHomeFolder home(fs::path("/home/u"));
  // A value that is empty or relative counts as absent and the next source is tried: with
  // KORV_DATA_DIR "data" and USERPROFILE "/profile" the result is /profile/.korv.
  const struct {
    std::map<std::string, std::string> env;
    fs::path expected;
  } cases[] = {
      {{{"KORV_DATA_DIR", "/data"}, {"USERPROFILE", "/profile"}}, "/data"},
      {{{"USERPROFILE", "/profile"}}, "/profile/.korv"},
      {{}, "/home/u/.korv"},
      {{{"KORV_DATA_DIR", ""}}, "/home/u/.korv"},
      {{{"KORV_DATA_DIR", "data"}, {"USERPROFILE", "/profile"}}, "/profile/.korv"},
      {{{"USERPROFILE", ""}}, "/home/u/.korv"},
      {{{"USERPROFILE", "profile"}}, "/home/u/.korv"},
      {{{"USERPROFILE", "./profile"}}, "/home/u/.korv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(staging_data_dir(env_of(c.env)), c.expected);
    EXPECT_EQ(staging_dir(env_of(c.env)), c.expected / "dispatch-staging");
  }
  // With no home folder either, the last resort is the temporary folder. The expected value treats
  // an empty TMPDIR like an unset one.
  data::ScopedHomeFolder no_home(std::nullopt);
  const char* tmpdir = std::getenv("TMPDIR");
  EXPECT_EQ(staging_data_dir(env_of({})), fs::path(tmpdir && *tmpdir ? tmpdir : "/tmp") / ".korv");
}

// Only length decides here: a short text that cannot travel inline (a NUL
// byte, the marker) is the Node runner's to send through its spill file.
TEST(Staging, LongTextsGoThroughAPrivateFile) {
  test::TempDir data;
  auto env = env_of({{"KORV_DATA_DIR", data.path().string()}});
  // The three numbers are the process id, a middle number whose value is not checked, and the
  // sequence.
  const std::regex name(R"(kv_label_(\d+)_(\d+)_(\d+)\.tmp)");
  // The limit counts bytes, and 8000 is still inline. The 2700 characters are staged because they
  // take 8100 bytes. The explicit lengths keep the NUL bytes, at which a plain literal would be
  // cut off.
  const struct {
    const char* name;
    std::string text;
    bool staged;
  } cases[] = {
      {"empty", "", false},
      {"8000 bytes", std::string(8000, 'a'), false},
      {"8001 bytes", std::string(8001, 'a'), true},
      {"2700 three-byte characters (8100 bytes)", repeat("\xE2\x82\xAC", 2700), true},
      {"the marker, short", "@kvmsg:/etc/passwd", false},
      {"a NUL byte, short", std::string("a\0b", 3), false},
      {"a NUL byte in 8001 bytes", std::string(8000, 'a') + std::string(1, '\0'), true},
  };
  std::uint64_t last_sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = stash_large_arg(c.text, "label", env);
    if (!c.staged) {
      EXPECT_EQ(s.arg, c.text);
      EXPECT_FALSE(s.file);
      continue;
    }
    ASSERT_TRUE(s.file);
    EXPECT_EQ(s.arg, "@kvmsg:" + s.file->string());
    EXPECT_EQ(s.file->parent_path(), data.path() / "dispatch-staging");
    std::smatch m;
    const std::string file_name = s.file->filename().string();
    ASSERT_TRUE(std::regex_match(file_name, m, name)) << file_name;
    EXPECT_EQ(m[1].str(), std::to_string(::getpid()));
    const auto sequence = std::stoull(m[3].str());
    // The first number seen is taken as it comes, since earlier stagings in this process may have
    // advanced the counter. After that the staged cases must follow without a gap, so the inline
    // cases between them use up no number.
    if (last_sequence != 0) {
      EXPECT_EQ(sequence, last_sequence + 1);
    }
    last_sequence = sequence;
    EXPECT_EQ(test::read_file(*s.file), c.text);
    EXPECT_EQ(mode_of(*s.file), 0600u);
    EXPECT_EQ(mode_of(s.file->parent_path()), 0700u);
    // stash_large_arg leaves the file to its caller, so it is removed by hand.
    fs::remove(*s.file);
  }
  // A staged file is the caller's own reference; any other text goes by the
  // Node runner's rule.
  StagedArg staged(std::string(8001, 'a'), "label");
  // The index given to roads comes back in the entry, tying the reference to that argument
  // position.
  ASSERT_EQ(staged.roads(2).size(), 1u);
  EXPECT_EQ(staged.roads(2)[0].index, 2u);
  EXPECT_EQ(staged.roads(2)[0].road, node::Road::Reference);
  EXPECT_TRUE(StagedArg(std::string("a\0b", 3), "label").roads(2).empty());
}

TEST(Staging, AFolderThatCannotBeTrustedSendsTheTextInline) {
  test::TempDir root;
  const std::string text(9000, 'x');
  const std::string marker = "@kvmsg:/etc/passwd";
  // The preparations capture nothing, so they convert to plain function pointers. Each gets an
  // existing, empty data folder.
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& data);
    // KORV_DATA_DIR itself fails the rule for places the surroundings name:
    // passed over, so the text is staged where it would be without it.
    bool passed_over = false;
  };
  const Case cases[] = {
      {"the staging folder is a file",
       [](const fs::path& data) { test::write_file(data / "dispatch-staging", ""); }},
      {"the staging folder is a link to another folder",
       [](const fs::path& data) {
         // The target is an ordinary folder within the same data folder, so it is the link itself
         // that causes the refusal.
         fs::create_directories(data / "elsewhere");
         fs::create_directory_symlink(data / "elsewhere", data / "dispatch-staging");
       }},
      {"the staging folder can be written by others",
       [](const fs::path& data) {
         // The mode is set in a separate step because the umask would limit the one given at
         // creation.
         fs::create_directories(data / "dispatch-staging");
         ::chmod((data / "dispatch-staging").c_str(), 0777);
       }},
      {"the data folder belongs to another user",
       [](const fs::path& data) {
         fs::create_directories(data / "dispatch-staging");
         if (::chown(data.c_str(), 65534, 65534) == 0) return;
         if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
         ADD_FAILURE() << "cannot give the data folder to another user: " << std::strerror(errno);
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = root / std::to_string(n++);
    fs::create_directories(data);
    c.prepare(data);
    auto env = env_of({{"KORV_DATA_DIR", data.string()}});
    auto s = stash_large_arg(text, "label", env);
    if (c.passed_over) {
      ASSERT_TRUE(s.file);
      // The expected folder is computed with an empty environment, as if KORV_DATA_DIR were not
      // set. It lies outside the test's own root, so the file is deleted explicitly.
      EXPECT_EQ(s.file->parent_path(), staging_dir(env_of({})));
      fs::remove(*s.file);
      continue;
    }
    EXPECT_EQ(s.arg, text);
    EXPECT_FALSE(s.file);
    // A long text that names a file goes to the runner as it is, whose rule
    // sends it through the runner's own spill file.
    auto m = stash_large_arg(marker + std::string(9000, ' '), "label", env);
    // The text comes back unchanged, although it starts like a staged reference.
    EXPECT_FALSE(m.file);
    EXPECT_EQ(m.arg, marker + std::string(9000, ' '));
  }
  // Looks below all the case folders, including the link's target, for staged files left by a
  // refused attempt.
  for (const auto& entry : fs::recursive_directory_iterator(root.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("kv_")) << entry.path();
}

TEST(Staging, ConcurrentStagingsNeverShareAFile) {
  test::TempDir data;
  auto env = env_of({{"KORV_DATA_DIR", data.path().string()}});
  constexpr int N = 32;
  // The latch holds the threads until all 32 have arrived, so the stagings overlap as much as
  // possible.
  std::latch go(N);
  std::vector<StashedArg> results(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed. The number at the end separates texts with the same letter: 0 and 26 both use 'a'.
      results[i] = stash_large_arg(std::string(9000, 'a' + i % 26) + std::to_string(i), "same", env);
    });
  for (auto& t : threads) t.join();
  std::set<fs::path> seen;
  for (int i = 0; i < N; ++i) {
    ASSERT_TRUE(results[i].file);
    seen.insert(*results[i].file);
    EXPECT_EQ(test::read_file(*results[i].file), std::string(9000, 'a' + i % 26) + std::to_string(i));
  }
  // The set drops duplicates, so 32 entries mean 32 different paths.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(N));
}

TEST(Staging, StagedArgRemovesItsFile) {
  fs::path written;
  {
    // One byte over the limit, so a file is certain to be wanted. The prefix check must pass
    // before its seven characters are cut off to get the path.
    StagedArg staged(std::string(8001, 's'), "scope");
    ASSERT_TRUE(staged.arg().starts_with("@kvmsg:"));
    written = staged.arg().substr(7);
    EXPECT_TRUE(fs::exists(written));
  }
  // The inner block has ended, so the destructor has already run.
  EXPECT_FALSE(fs::exists(written));
}

}  // namespace
}  // namespace korv::agents
