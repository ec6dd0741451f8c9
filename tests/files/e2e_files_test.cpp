// The workspace file commands through the real program: window.__KORV__ in
// the page, the real IPC both ways (a 2 MiB text each way), on real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "files/file_ops.hpp"
#include "support/e2e_test.hpp"
#include "support/deep_tree.hpp"
#include "support/e2e_beside.hpp"
#include "support/temp_dir.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> names_of(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["name"].get<std::string>());
  return out;
}

TEST(FilesE2e, TextLinksListingCopiesAndSearchThroughThePage) {
  if (auto why = test::e2e_unavailable()) GTEST_SKIP() << *why;
  test::TempDir work;
  test::E2eApp app;
  ASSERT_TRUE(app.started()) << app.started().error();
  auto p = [&](const std::string& name) { return (work / name).string(); };

  // Text at the limit goes both ways exactly; one byte more is refused.
  std::string text;
  while (text.size() + 10 <= file_browser::kMaxTextBytes) text += "\xC3\xA9 \"line\"\n";
  text.resize(file_browser::kMaxTextBytes, 'x');
  ASSERT_EQ(text.size(), file_browser::kMaxTextBytes);
  ASSERT_TRUE(app.invoke("fs_write_text_file", {{"path", p("big.txt")}, {"content", text}}, 60s));
  EXPECT_EQ(test::read_file(work / "big.txt"), text);
  EXPECT_EQ(app.invoke("fs_read_text_file", {{"path", p("big.txt")}}, 60s).value_or("failed"), text);
  EXPECT_EQ(app.invoke("fs_write_text_file", {{"path", p("over.txt")}, {"content", text + "x"}}, 60s).error(),
            "File is too large to save (max 2MB)");
  EXPECT_FALSE(fs::exists(work / "over.txt"));

  // A write through a link changes the target and keeps the link.
  test::write_file(work / "real.md", "old");
  fs::create_symlink("real.md", work / "link.md");
  ASSERT_TRUE(app.invoke("fs_write_text_file", {{"path", p("link.md")}, {"content", "new"}}));
  EXPECT_TRUE(fs::is_symlink(work / "link.md"));
  EXPECT_EQ(test::read_file(work / "real.md"), "new");

  // Folders first, then names by their lower-case form; hidden ones left out.
  fs::create_directory(work / "Zeta");
  fs::create_directory(work / "alpha");
  test::write_file(work / "Beta.txt", "");
  test::write_file(work / ".hidden", "");
  auto listed = app.invoke("fs_list_dir", {{"path", work.path().string()}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(names_of(*listed),
            (std::vector<std::string>{"alpha", "Zeta", "Beta.txt", "big.txt", "link.md", "real.md"}));

  // Copies take the next free name.
  for (const char* expected : {"real (1).md", "real (2).md"})
    EXPECT_EQ(app.invoke("fs_copy_file", {{"srcPath", p("real.md")}, {"destDir", work.path().string()}}).value_or("failed"),
              p(expected));

  // A search over a link cycle returns.
  fs::create_directory_symlink(work.path(), work / "alpha" / "loop");
  auto found = app.invoke("fs_search", {{"root", work.path().string()}, {"query", "loop"}}, 30s);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(names_of(*found), std::vector<std::string>{"loop"});
}

// The window keeps answering while a file command meets a file or tree
// that would take long: a huge sparse image is refused at once, its copy
// and a walk over /proc run beside other calls.
TEST(FilesE2e, TheWindowAnswersBesideHugeFilesAndEndlessTrees) {
  if (auto why = test::e2e_unavailable()) GTEST_SKIP() << *why;
  test::TempDir work;
  {
    const int fd = ::open((work / "huge.png").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
    ::close(fd);
  }
  test::E2eApp app;
  ASSERT_TRUE(app.started()) << app.started().error();
  const test::PageCall probe{"get_home_dir"};

  auto image = test::invoke_beside(app, {"fs_read_image_data_url", {{"path", (work / "huge.png").string()}}}, probe);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ((*image)["slow"].value("error", ""), "Image is too large to preview (24 MB maximum)") << image->dump();
  // Unread, so at once; the bound leaves room for a loaded machine (a whole
  // read of this file took 9.6 s).
  EXPECT_LT((*image)["slow"]["ms"].get<double>(), 5000) << image->dump();

  // A copy of the same file: beside other calls, and only its data is
  // written (a whole copy took 2.3 s of the window and 1 GiB of disk).
  fs::create_directory(work / "copies");
  auto copy = test::invoke_beside(
      app, {"fs_copy_file", {{"srcPath", (work / "huge.png").string()}, {"destDir", (work / "copies").string()}}}, probe);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ((*copy)["slow"].value("value", ""), (work / "copies" / "huge.png").string()) << copy->dump();
  EXPECT_LT((*copy)["probe"]["ms"].get<double>(), test::beside_limit_ms(*copy)) << copy->dump();
  struct stat copied {};
  ASSERT_EQ(::stat((work / "copies" / "huge.png").c_str(), &copied), 0);
  EXPECT_EQ(copied.st_size, off_t{1} << 30);
  EXPECT_LT(copied.st_blocks * 512, 1 << 20) << "the copy's holes were written out";

  // A delete of a tree of any depth runs beside other calls too.
  test::TempDir deep{"korv-deep-delete", test::deep_tree_parent()};
  test::make_chain(deep.path(), 50'000, "d");
  auto removed =
      test::invoke_beside(app, {"fs_delete_item", {{"path", (deep.path() / "d").string()}}}, probe);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE((*removed)["slow"].contains("value")) << removed->dump();
  EXPECT_FALSE(fs::exists(deep.path() / "d"));
  EXPECT_LT((*removed)["probe"]["ms"].get<double>(), test::beside_limit_ms(*removed)) << removed->dump();
  EXPECT_TRUE((*removed)["probe"]["beforeSlow"].get<bool>()) << removed->dump();

  auto search = test::invoke_beside(app, {"fs_search", {{"root", "/proc"}, {"query", "no-such-name-zq"}}}, probe);
  ASSERT_TRUE(search) << search.error();
  EXPECT_TRUE((*search)["slow"]["value"].is_array()) << search->dump();
  EXPECT_EQ((*search)["probe"].value("value", ""), app.home().string()) << search->dump();
  EXPECT_LT((*search)["probe"]["ms"].get<double>(), test::beside_limit_ms(*search)) << search->dump();
  EXPECT_TRUE((*search)["probe"]["beforeSlow"].get<bool>()) << search->dump();
  std::cout << "probe " << (*search)["probe"]["ms"] << " ms beside a /proc search of " << (*search)["slow"]["ms"]
            << " ms\n";
}

}  // namespace
}  // namespace korv
