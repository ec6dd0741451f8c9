#pragma once
// The frontend folder packed into the executable at build time (tools/embed_assets.cpp).
#include <cstddef>
#include <cstdint>
#include <span>

namespace korv::assets {

struct EmbeddedAsset {
  const char* path;              // path inside the frontend folder, '/'-separated
  const unsigned char* packed;   // zlib stream
  std::size_t packed_size;
  std::size_t size;              // size of the original file
  std::uint32_t crc32;           // of the original file
};

}  // namespace korv::assets

// Defined by the generated asset library linked into the program.
std::span<const korv::assets::EmbeddedAsset> korv_embedded_assets_table();
