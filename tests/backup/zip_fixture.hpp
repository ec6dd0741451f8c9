#pragma once
// Archives written and read back with libzip directly, for the backup tests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace korv::test {

struct Entry {
  std::string name;
  std::string content;
  bool symlink = false;
  bool stored = false;  // kept as it is, not deflated: only its CRC can tell damage
  bool dos_folder = false;  // recorded as an MS-DOS folder, as tools of that system write "name\\"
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
    if (e.stored) zip_set_file_compression(za, i, ZIP_CM_STORE, 0);
    if (e.dos_folder) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS, 0x10);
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

// Text that Deflate cannot shrink much, so its entry has room to be damaged.
inline std::string noisy_text(std::size_t size) {
  std::string out;
  out.reserve(size);
  std::uint32_t x = 12345;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    out += static_cast<char>('a' + (x >> 16) % 26);
  }
  return out;
}

// Flips `count` bytes in the middle of the named entry's stored data, the
// way a bad disk or a broken copy damages an archive.
inline void flip_entry_bytes(const std::filesystem::path& archive, const std::string& name, std::size_t count = 64) {
  int error = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(za, nullptr);
  zip_stat_t st;
  ASSERT_EQ(zip_stat(za, name.c_str(), 0, &st), 0) << name;
  zip_discard(za);
  ASSERT_GT(st.comp_size, count * 2) << name;
  std::string bytes = read_file(archive);
  // The entry's local header: signature, 26 bytes, its name, its extra field.
  const std::string signature("PK\x03\x04", 4);
  std::size_t at = 0;
  for (;; ++at) {
    at = bytes.find(signature, at);
    ASSERT_NE(at, std::string::npos) << name;
    if (bytes.compare(at + 30, name.size(), name) == 0) break;
  }
  auto u16 = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8); };
  const std::size_t data = at + 30 + u16(at + 26) + u16(at + 28);
  for (std::size_t i = 0; i < count; ++i) bytes[data + st.comp_size / 2 + i] ^= 0x5a;
  write_file(archive, bytes);
}

}  // namespace korv::test
