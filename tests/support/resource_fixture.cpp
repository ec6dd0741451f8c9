#include "support/resource_fixture.hpp"

#include <memory>

#include "app/resource_dir.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace korv::test {

namespace fs = std::filesystem;

fs::path fixtures_dir() { return fs::path(KORV_TEST_SUPPORT_DIR) / "fixtures"; }

const fs::path& test_resource_dir() {
  static const std::unique_ptr<TempDir> dir = [] {
    auto made = std::make_unique<TempDir>("korv-resources");
    app::set_resource_dir(made->path());
    return made;
  }();
  return dir->path();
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
