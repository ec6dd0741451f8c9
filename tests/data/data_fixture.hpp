#pragma once
// Each data test gets its own home folder (through the data folder's home
// lookup, never HOME) and an in-memory secret store.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "data/data_folder.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {

class DataTest : public ::testing::Test {
 protected:
  DataTest()
      : home_(std::make_unique<TempDir>("korv-data-home")),
        scoped_home_(home_->path()),
        secrets_(std::make_shared<secrets::MemorySecretStore>()),
        scoped_secrets_(secrets_) {}

  const std::filesystem::path& home() const { return home_->path(); }
  std::filesystem::path data() const { return home() / ".korv"; }
  std::filesystem::path config_file() const { return data() / "config.json"; }
  secrets::MemorySecretStore& store() { return *secrets_; }

  // Writes a file below the data folder (its folders made).
  void put(const std::string& relative, const std::string& content) { write_file(data() / relative, content); }
  // The file's bytes; empty when it does not exist.
  std::string get(const std::string& relative) const { return read_file(data() / relative); }
  bool exists(const std::string& relative) const { return std::filesystem::exists(data() / relative); }

 private:
  std::unique_ptr<TempDir> home_;
  data::ScopedHomeFolder scoped_home_;
  std::shared_ptr<secrets::MemorySecretStore> secrets_;
  secrets::ScopedSecretStore scoped_secrets_;
};

// Permission bits of a file.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace korv::test
