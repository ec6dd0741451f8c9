// The suite's own checks, run as a developer runs them: the layer check on a
// small tree of its own (each form an include that runs up can take) and on
// the real one, and the home check and the end-of-run list of
// scripts/run-tests.sh on a run of a small test list of its own, against a
// home of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/process.hpp"
#include "support/file_reads.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path scripts_dir() { return fs::path(KORV_TEST_SUPPORT_DIR).parent_path().parent_path() / "scripts"; }

process::Output run(process::SpawnOptions options, std::chrono::seconds bound = 120s) {
  auto ran = process::run(options, std::chrono::steady_clock::now() + bound);
  EXPECT_TRUE(ran) << ran.error();
  if (!ran) return {};
  EXPECT_FALSE(ran->timed_out);
  return std::move(*ran);
}

// A README with two layers, "low/" under "high/", and a file of each.
void layered_tree(const fs::path& root) {
  write_file(root / "README.md", "# t\n\nLayers, bottom first: an include goes down, never up\n\n1. `low/`\n2. `high/`\n\n"
                                 "After the list.\n");
  write_file(root / "src/high/top.hpp", "#pragma once\n");
  write_file(root / "src/high/top.cpp", "#include \"high/top.hpp\"\n#include \"low/base.hpp\"\n");
  write_file(root / "src/low/base.hpp", "#pragma once\n#include <vector>\n");
}

TEST(LayerCheck, EachFormOfAnIncludeThatRunsUpIsNamed) {
  const struct Row {
    const char* form;
    const char* line;
    const char* named;
  } rows[] = {
      {"quoted from src/", "#include \"high/top.hpp\"", "includes \"high/top.hpp\", layer 2"},
      {"angled from src/", "#include <high/top.hpp>", "includes <high/top.hpp>, layer 2"},
      {"quoted, up from the file's folder", "#include \"../high/top.hpp\"",
       "includes \"../high/top.hpp\" (src/high/top.hpp), layer 2"},
      {"spaced out", "  #  include   <high/top.hpp>", "includes <high/top.hpp>, layer 2"},
      {"quoted, beside the file, from a folder below", "#include \"../../high/top.hpp\"",
       "includes \"../../high/top.hpp\" (src/high/top.hpp), layer 2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.form);
    TempDir tree{"korv-layers"};
    layered_tree(tree.path());
    const bool deeper = std::string_view(row.line).find("../../") != std::string_view::npos;
    const fs::path file = tree / (deeper ? "src/low/inner/use.cpp" : "src/low/use.cpp");
    write_file(file, std::string("#include \"low/base.hpp\"\n") + row.line + "\n");
    auto out = run({.program = "python3", .args = {(scripts_dir() / "check-layers.py").string(), tree.path().string()}});
    EXPECT_EQ(out.status.code, 1) << out.out << out.err;
    EXPECT_NE(out.out.find(fs::relative(file, tree.path()).string() + ":2: " + row.named), std::string::npos)
        << out.out;
  }
  // Down and sideways only: green, whatever the form.
  TempDir tree{"korv-layers"};
  layered_tree(tree.path());
  write_file(tree / "src/low/use.cpp", "#include <low/base.hpp>\n#include \"base.hpp\"\n#include \"../low/base.hpp\"\n");
  auto out = run({.program = "python3", .args = {(scripts_dir() / "check-layers.py").string(), tree.path().string()}});
  EXPECT_EQ(out.status.code, 0) << out.out << out.err;
}

TEST(LayerCheck, TheTreeKeepsToItsLayers) {
  auto out = run({.program = "python3", .args = {(scripts_dir() / "check-layers.py").string()}});
  EXPECT_EQ(out.status.code, 0) << out.out << out.err;
}

// A run of scripts/run-tests.sh (its own session, display and keyring) over
// a test list of one test that writes into `home`, the run's user home.
process::Output run_tests_writing(const fs::path& home, const fs::path& build, const std::string& script,
                                  const std::string& unwatched = "") {
  fs::create_directories(build);
  write_file(build / "CTestTestfile.cmake", "add_test(writes \"sh\" \"-c\" \"" + script + "\")\n");
  process::Environment env{.set = {{"HOME", home.string()}, {"KORV_HOME_UNWATCHED", unwatched}},
                           .unset = {"KORV_IN_TEST_SESSION", "XDG_CACHE_HOME", "KORV_DEPS_CACHE"}};
  return run({.program = "bash", .args = {(scripts_dir() / "run-tests.sh").string(), build.string()}, .env = env});
}

// What a desktop's other programs write meanwhile passes; a write of the
// suite's own places fails the run, named with the way to leave it out, even
// when what was written is gone by the end.
TEST(HomeCheck, OnlyWritesToThePlacesTheSuiteCouldWriteFailTheRun) {
  const struct Row {
    const char* what;
    const char* script;  // in the home
    const char* unwatched;
    const char* named;  // "" when the run passes
  } rows[] = {
      {"another program's caches and keyrings",
       "mkdir -p .cache/mesa_shader_cache .local/share/keyrings && echo s > .cache/mesa_shader_cache/index && "
       "echo k > .local/share/keyrings/login.keyring && echo h >> .bash_history",
       "", ""},
      {"a record written and removed in the data folder",
       "echo r > .korv/pending-saves/record && rm .korv/pending-saves/record", "", ".korv/pending-saves"},
      {"a file of the window's cache", "mkdir -p .cache/korvane/webview && echo c > .cache/korvane/webview/x", "",
       ".cache/korvane"},
      {"the data folder written, but left out", "echo r > .korv/pending-saves/record", ".korv", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir top{"korv-home-check"};
    const fs::path home = top / "home";
    fs::create_directories(home / ".korv/pending-saves");
    write_file(home / ".korv/config.json", "{}");
    const auto out = run_tests_writing(home, top / "build", "cd " + home.string() + " && " + row.script, row.unwatched);
    const std::string all = out.out + out.err;
    ASSERT_NE(all.find("100% tests passed"), std::string::npos) << all;
    if (*row.named == '\0') {
      EXPECT_EQ(out.status.code, 0) << all;
      EXPECT_NE(all.find("as it found it"), std::string::npos) << all;
    } else {
      EXPECT_EQ(out.status.code, 1) << all;
      EXPECT_NE(all.find("ERROR: the run changed " + home.string()), std::string::npos) << all;
      EXPECT_NE(all.find("  + " + std::string(row.named)), std::string::npos) << all;
      EXPECT_NE(all.find("KORV_HOME_UNWATCHED=" + std::string(row.named)), std::string::npos) << all;
    }
  }
}

// A row that a passing test skipped (tests/support/skipped_row.hpp) is in the
// end-of-run list with its reason, as a test that skipped whole is.
TEST(TestSummary, ARowSkippedInsideAPassingTestIsListedWithItsReason) {
  TempDir top{"korv-summary"};
  fs::create_directories(top / "home");
  const auto out = run_tests_writing(top / "home", top / "build",
                                     "echo \\\"[ skipped ] out of inodes: cannot mount a tmpfs here: EPERM\\\"");
  EXPECT_EQ(out.status.code, 0) << out.out << out.err;
  EXPECT_NE(out.out.find("[run-tests] 1 skipped"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("  writes, its row out of inodes: cannot mount a tmpfs here: EPERM"), std::string::npos)
      << out.out;
}

}  // namespace
}  // namespace korv::test
