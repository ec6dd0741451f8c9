#pragma once
// A resource folder for tests of the resource-folder readers (templates,
// plugin catalog): RESOURCE_DIR, which can be set only once per process, made
// on first use unless another fixture set it first. Tests put fresh copies of
// the fixtures of tests/support/fixtures into it.
//
//   auto templates = test::install_resource("website-templates");  // a fresh copy
//   test::write_file(templates / "cafe" / "logo.png", bytes);
#include <filesystem>
#include <string>

namespace korv::test {

// The folder of committed fixtures (tests/support/fixtures).
std::filesystem::path fixtures_dir();

// The process-wide resource folder (RESOURCE_DIR, recorded on first use when
// still unset).
const std::filesystem::path& test_resource_dir();

// Replaces <resource>/<name> with a copy of fixtures/<name> (or removes it
// when `copy` is false) and returns its path.
std::filesystem::path install_resource(const std::string& name, bool copy = true);

// Copies a fixture folder anywhere (the end-to-end program's resource folder).
void copy_fixture(const std::string& name, const std::filesystem::path& into);

}  // namespace korv::test
