// A NUL byte in a path through the real program: every command that turns a
// caller's text into a path refuses it with its own text for a path that
// cannot be used, and acts on nothing. Each path names, up to its NUL, a real
// item of the fixture, so a command that let the text be cut short would
// delete, change, read or create something that the tree shows.
#include <gtest/gtest.h>

#include <map>

#include "support/e2e_test.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/resource_fixture.hpp"
#include "support/temp_dir.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every item below `root` with its kind and a file's bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> items;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) items[rel] = "link";
    else if (it->is_directory()) items[rel] = "folder";
    else items[rel] = "file:" + test::read_file(it->path());
  }
  return items;
}

std::string nul(const std::string& before, const std::string& after) { return before + '\0' + after; }

// The answer as the page saw it, printable.
std::string shown(const Result<Json>& answer) { return answer ? answer->dump() : "ERR:" + answer.error(); }

TEST(NulPathsE2e, EveryPathCommandRefusesANulAndTouchesNothing) {
  if (auto why = test::e2e_unavailable()) GTEST_SKIP() << *why;
  test::NodeStandIn node;
  test::copy_fixture("website-templates", node.resource_dir() / "website-templates");
  test::copy_fixture("plugins-catalog", node.resource_dir() / "plugins-catalog");
  test::TempDir home("korv-nul-paths-home");
  test::TempDir work("korv-nul-paths");
  test::write_file(work / "keep" / "unwanted.tmp", "kept");
  fs::create_directories(work / "keep" / "inner");
  test::write_file(work / "victim.txt", "victim");
  test::write_file(work / "real.gif", "GIF89a\x01\x00\x01\x00");
  const auto p = [&](const std::string& rel) { return (work / rel).string(); };

  test::E2eApp app({.home = home.path(), .resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();
  const auto before = tree_of(work.path());

  const std::string no_path = "Path holds a NUL byte";
  const std::string bad_agent = "Invalid agent id: it holds a NUL byte";
  const std::string bad_file = "Invalid reference file name: it holds a NUL byte";
  struct Row {
    const char* command;
    Json args;
    Result<Json> expected;
  };
  const Row rows[] = {
      // Files: what each command answers for a path whose metadata cannot be read
      // (a delete: done; a listing or a search: nothing in it).
      {"fs_delete_item", {{"path", nul(p("keep"), "/unwanted.tmp")}}, Json()},
      {"fs_list_dir", {{"path", nul(p("keep"), "/inner")}}, Json::array()},
      {"fs_search", {{"root", nul(p("keep"), "/x")}, {"query", ""}}, Json::array()},
      {"list_project_folders", {{"workspaceDir", nul(p("keep"), "/x")}}, Json::array()},
      {"scaffold_project", {{"workspaceDir", nul(p("keep"), "/x")}, {"projectName", "p"}}, fail("Failed to create notes: " + no_path)},
      {"scaffold_project", {{"workspaceDir", p("keep")}, {"projectName", nul("inner", "/p")}}, fail("Failed to create notes: " + no_path)},
      {"fs_read_image_data_url", {{"path", nul(p("real.gif"), ".png")}}, fail("Image file does not exist")},
      {"fs_read_text_file", {{"path", nul(p("victim.txt"), ".md")}}, fail("File does not exist")},
      {"fs_write_text_file", {{"path", nul(p("victim.txt"), ".md")}, {"content", "x"}}, fail("Cannot write file: " + no_path)},
      {"fs_write_binary_file", {{"path", nul(p("keep"), "/new/x.bin")}, {"bytes", {1}}}, fail("Cannot write file: " + no_path)},
      {"fs_create_folder", {{"parentPath", nul(p("keep"), "/x")}, {"name", "n"}}, fail("Failed to create folder: " + no_path)},
      {"fs_create_folder", {{"parentPath", p("keep")}, {"name", nul("new", "x")}}, fail("Failed to create folder: " + no_path)},
      {"fs_rename_item", {{"path", nul(p("victim.txt"), "/x")}, {"newName", "renamed.txt"}}, fail("Item does not exist")},
      {"fs_rename_item", {{"path", p("victim.txt")}, {"newName", nul("renamed", ".txt")}}, fail("Rename failed: " + no_path)},
      {"fs_move_item", {{"srcPath", nul(p("victim.txt"), "/x")}, {"destDir", p("keep")}}, fail("Source does not exist")},
      {"fs_move_item", {{"srcPath", p("victim.txt")}, {"destDir", nul(p("keep"), "/x")}}, fail("Destination is not a directory")},
      {"fs_copy_file", {{"srcPath", nul(p("victim.txt"), "/x")}, {"destDir", p("keep")}}, fail("Source file does not exist")},
      {"fs_copy_file", {{"srcPath", p("victim.txt")}, {"destDir", nul(p("keep"), "/x")}}, fail("Destination is not a directory")},
      {"download_source_pack_file",
       {{"url", "https://pack.releases.korvane.dev/source-pack/p.zip"}, {"destination", nul(p("victim.txt"), "/pack.zip")}},
       fail("Choose an absolute .zip destination for the Source Pack.")},
      // The other subsystems' folders and the ids that become file names.
      {"website_build",
       {{"req", {{"template_id", "cafe"}, {"output_dir", nul(p("nul2"), "/../../escape")}, {"tokens", Json::object()}}}},
       fail("mkdir output: " + no_path)},
      {"get_website_template_manifest", {{"templateId", nul("cafe", "x")}}, fail("invalid template id")},
      {"heartbeat_init", {{"workspaceDir", nul(p("keep"), "/x")}}, fail("Failed to read HEARTBEAT.md: " + no_path)},
      {"set_ollama_models_path", {{"path", nul(p("keep"), "/models")}},
       fail("[memory:service:model_path_invalid] Choose an absolute model-folder path without control characters.")},
      {"install_catalog_plugin", {{"id", nul("seo", "x")}}, fail("Invalid plugin id.")},
      {"remove_catalog_plugin", {{"id", nul("seo", "x")}}, fail("Invalid plugin id.")},
      {"save_business_profile", {{"content", "x"}, {"businessId", nullptr}, {"targetDir", nul(p("keep"), "/x")}},
       fail("Invalid targetDir: a folder name cannot hold a NUL character")},
      {"reference_files_delete", {{"filename", nul("keep.md", ".bak")}}, fail(bad_file)},
      {"reference_files_read", {{"filename", nul("keep.md", ".bak")}}, fail(bad_file)},
      {"reference_files_write", {{"filename", nul("keep.md", ".bak")}, {"content", "x"}}, fail(bad_file)},
      {"agent_delete", {{"id", nul("a1", "junk")}}, fail(bad_agent)},
      {"agent_update", {{"request", {{"id", nul("a1", "junk")}, {"name", "n"}}}}, fail(bad_agent)},
      {"agent_history", {{"agentId", nul("a1", "junk")}}, fail(bad_agent)},
      {"agent_clear_history", {{"agentId", nul("a1", "junk")}}, fail(bad_agent)},
      {"agent_dispatch", {{"agentId", nul("a1", "junk")}, {"task", "t"}}, fail(bad_agent)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    const auto start = tree_of(work.path());
    EXPECT_EQ(shown(app.invoke(row.command, row.args, 60s)), shown(row.expected)) << row.args.dump();
    EXPECT_EQ(tree_of(work.path()), start) << row.args.dump();
  }

  // A reference image that reads as ".png" up to nothing and as real.gif up
  // to its NUL is no image: no GIF bytes go out under another type. (The
  // page may see the text cut at the NUL; what comes before it is the same.)
  auto image = app.invoke("agent_dispatch_structured_with_images",
                          {{"agentId", "a1"}, {"task", "t"}, {"imagePaths", {nul(p("real.gif"), ".png")}}}, 60s);
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().starts_with("Unsupported reference image: " + p("real.gif"))) << image.error();

  EXPECT_EQ(tree_of(work.path()), before);
  // None of the agents commands reached the Node program.
  for (const auto& record : node.records()) {
    const std::string method = record.value("method", "");
    EXPECT_FALSE(method.starts_with("agent") || method.starts_with("reference-files")) << record.dump();
  }
}

}  // namespace
}  // namespace korv
