#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "webview/resource_folder.hpp"
#include "webview/resource_table.hpp"

namespace korv::webview {
namespace {

std::shared_ptr<void> noting(std::vector<std::string>& log, std::string name) {
  return std::shared_ptr<void>(new int(0), [&log, name](void* p) {
    delete static_cast<int*>(p);
    log.push_back(name);
  });
}

TEST(ResourceTable, ClearDropsEachReferenceOnceNewestFirst) {
  std::vector<std::string> log;
  ResourceTable table;
  table.add(noting(log, "first"));
  const auto second = table.add(noting(log, "second"));
  table.add(noting(log, "third"));
  auto kept = noting(log, "shared");
  table.add(kept);

  EXPECT_TRUE(table.close(second));
  EXPECT_FALSE(table.close(second));
  EXPECT_EQ(log, (std::vector<std::string>{"second"}));

  table.clear();
  EXPECT_EQ(log, (std::vector<std::string>{"second", "third", "first"}));  // "shared" still has an owner
  table.clear();
  EXPECT_EQ(log.size(), 3u);
  kept.reset();
  EXPECT_EQ(log.back(), "shared");
}

TEST(ResourceTable, ADropMayUseTheTable) {
  ResourceTable table;
  std::vector<std::string> log;
  table.add(std::shared_ptr<void>(new int(0), [&](void* p) {
    delete static_cast<int*>(p);
    table.add(noting(log, "added while clearing"));
  }));
  table.clear();
  EXPECT_EQ(table.size(), 1u);
  table.clear();
  EXPECT_EQ(log, (std::vector<std::string>{"added while clearing"}));
}

TEST(ResourceTable, AddsFromManyThreadsAllLand) {
  ResourceTable table;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) table.add(std::make_shared<int>(i));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(table.size(), 4000u);
  table.clear();
  EXPECT_EQ(table.size(), 0u);
}

TEST(ResourceFolder, BesideTheProgramElseTheInstalledShareFolder) {
  korv::test::TempDir root;
  const auto build = root.path() / "build";
  const auto prefix = root.path() / "prefix";
  std::filesystem::create_directories(build / "resources");
  std::filesystem::create_directories(prefix / "bin");
  std::filesystem::create_directories(prefix / "share" / "korvane");
  std::filesystem::create_directories(root.path() / "bare" / "bin");
  EXPECT_EQ(find_resource_dir(build / "korvane"), build / "resources");
  EXPECT_EQ(find_resource_dir(prefix / "bin" / "korvane"), prefix / "share" / "korvane");
  EXPECT_EQ(find_resource_dir(root.path() / "bare" / "bin" / "korvane"), std::nullopt);
  // A file named like the folder is no folder.
  korv::test::write_file(root.path() / "odd" / "resources", "x");
  EXPECT_EQ(find_resource_dir(root.path() / "odd" / "korvane"), std::nullopt);
}

}  // namespace
}  // namespace korv::webview
