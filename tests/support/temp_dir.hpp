#pragma once
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace korv::test {

// A fresh folder under the temporary folder (or `parent`), removed with
// everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "korv-test", const std::optional<std::filesystem::path>& parent = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// Writes a whole file, making its folders.
void write_file(const std::filesystem::path& path, const std::string& content);
// Reads a whole file; empty when it does not exist.
std::string read_file(const std::filesystem::path& path);
// The names in a folder (none when it cannot be read).
std::set<std::string> entry_names(const std::filesystem::path& dir);

}  // namespace korv::test
