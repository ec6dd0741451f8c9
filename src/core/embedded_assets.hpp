#pragma once
// The frontend folder packed into the executable at build time
// (tools/embed_assets.cpp): one zlib stream per file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace korv::assets {

struct EmbeddedAsset {
  const char* path;              // path inside the frontend folder, '/'-separated
  const unsigned char* packed;   // zlib stream
  std::size_t packed_size;
  std::size_t size;              // size of the original file
  std::uint32_t crc32;           // of the original file
};

// The asset at exactly this path, or null.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// The original bytes; fails when the stream is damaged or does not match its
// recorded size and checksum.
Result<std::string> unpack_asset(const EmbeddedAsset& asset);

}  // namespace korv::assets

// Defined by the generated asset library linked into the program.
std::span<const korv::assets::EmbeddedAsset> korv_embedded_assets_table();
