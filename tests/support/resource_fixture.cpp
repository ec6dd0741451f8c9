#include "support/resource_fixture.hpp"

#include <memory>

#include "core/resource_dir.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace korv::test {

namespace fs = std::filesystem;

fs::path fixtures_dir() { return fs::path(KORV_TEST_SUPPORT_DIR) / "fixtures"; }

const fs::path& test_resource_dir() {
  // RESOURCE_DIR is set once per process: when another fixture (the Node
  // stand-in's) recorded it first, that folder is the one the readers read.
  static const std::unique_ptr<TempDir> made =
      resources::resource_dir() ? nullptr : std::make_unique<TempDir>("korv-resources");
  static const fs::path dir = [] {
    if (made) resources::set_resource_dir(made->path());
    return *resources::resource_dir();
  }();
  return dir;
}

void copy_fixture(const std::string& name, const fs::path& into) {
  fs::remove_all(into);
  fs::copy(fixtures_dir() / name, into, fs::copy_options::recursive);
}

fs::path install_resource(const std::string& name, bool copy) {
  fs::path target = test_resource_dir() / name;
  fs::remove_all(target);
  if (copy) copy_fixture(name, target);
  return target;
}

}  // namespace korv::test
