// A program reached through links (as /usr/bin/npx -> ../lib/node_modules/
// npm/bin/npx-cli.js, below /bin -> usr/bin) is judged where the links lead:
// a relative target from the link's own folder, ".." in it going up from
// there, an absolute one from "/".
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/trusted_programs.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;

TEST(TrustedProgramLinks, AProgramReachedThroughLinksIsJudgedWhereTheyLead) {
  TempDir top{"korv-links"};
  const fs::path root = fs::canonical(top.path());
  const fs::path real = root / "usr/lib/node_modules/npm/bin/npx-cli.js";
  write_file(real, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(real.c_str(), 0755), 0);
  fs::create_directories(root / "usr/bin");
  fs::create_directory_symlink("usr/bin", root / "bin");
  fs::create_symlink("../lib/node_modules/npm/bin/npx-cli.js", root / "usr/bin/npx");
  fs::create_symlink(real, root / "usr/bin/npx-absolute");
  fs::create_symlink(root / "usr/bin/../lib/node_modules/npm/bin/npx-cli.js", root / "usr/bin/npx-absolute-up");
  fs::create_symlink("../../usr/./bin/npx", root / "usr/bin/npx-twice");
  // The same program below a folder that others may write: refused however
  // it is reached.
  fs::create_directories(root / "open");
  ASSERT_EQ(::chmod((root / "open").c_str(), 0777), 0);
  write_file(root / "open/tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((root / "open/tool").c_str(), 0755), 0);
  fs::create_symlink(root / "open/tool", root / "usr/bin/to-open");
  fs::create_symlink("../../open/tool", root / "usr/bin/to-open-relative");

  const struct Row {
    const char* what;
    fs::path path;
    programs::Judgement::Kind kind;
  } rows[] = {
      {"a relative link climbing with \"..\"", root / "usr/bin/npx", programs::Judgement::Trusted},
      {"the same through a folder that is a link (as /bin)", root / "bin/npx", programs::Judgement::Trusted},
      {"an absolute link, walked from \"/\"", root / "bin/npx-absolute", programs::Judgement::Trusted},
      {"an absolute link with \"..\" in it", root / "bin/npx-absolute-up", programs::Judgement::Trusted},
      {"a link to a link", root / "bin/npx-twice", programs::Judgement::Trusted},
      {"an absolute link into a folder others may write", root / "bin/to-open", programs::Judgement::Refused},
      {"a relative link into it", root / "bin/to-open-relative", programs::Judgement::Refused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto judged = programs::judge_program(row.path);
    EXPECT_EQ(judged.kind, row.kind) << judged.reason;
    if (row.kind == programs::Judgement::Refused) {
      EXPECT_EQ(judged.reason, (root / "open").string() + " may be written by others");
    }
  }
  // Found by its name on a PATH of the linked folder.
  const auto found = programs::find_on_path("npx", (root / "bin").string());
  ASSERT_TRUE(found.found) << found.passed_over_text();
  EXPECT_EQ(*found.found, root / "bin/npx");
}

}  // namespace
}  // namespace korv::test
