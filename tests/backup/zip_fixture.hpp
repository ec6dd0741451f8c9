#pragma once
// Archives written and read back with libzip directly, for the backup tests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zip.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace korv::test {

struct Entry {
  std::string name;
  std::string content;
  bool symlink = false;
};

inline const std::string kManifest = R"({"app":"korvane","version":1,"created_at":"x","app_version":"0.5.3"})";

// An archive with these entries, in order.
inline void write_zip(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    zip_source_t* s = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    zip_int64_t i = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0) << e.name;
    if (e.symlink) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
  }
  ASSERT_EQ(zip_close(za), 0);
}

struct Stored {
  std::string name;
  int method;
  std::time_t mtime;
  std::string content;
};

inline std::vector<Stored> read_zip(const std::filesystem::path& path) {
  std::vector<Stored> out;
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    zip_fread(f, content.data(), content.size());
    zip_fclose(f);
    out.push_back({st.name, st.comp_method, st.mtime, content});
  }
  zip_discard(za);
  return out;
}

}  // namespace korv::test
