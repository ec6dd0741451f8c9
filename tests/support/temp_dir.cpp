/*
 * Makes and removes a test's scratch folder, and reads, writes and lists files for the tests. The
 * constructor throws when the folder cannot be made, while the destructor and the listing pass
 * their errors to an error_code and carry on.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace korv::test {

TempDir::TempDir(const std::string& prefix, const std::optional<std::filesystem::path>& parent) {
  std::string pattern = (parent.value_or(std::filesystem::temp_directory_path()) / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so the pattern must be writable and afterwards
  // holds the real folder name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::set<std::string> entry_names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace korv::test
