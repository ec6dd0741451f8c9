/*
 * Finds a packed file by a linear scan for its exact path and unpacks it into a string, which is
 * returned only when its size, stream end and checksum all agree.
 */
#include "core/embedded_assets.hpp"

#include <zlib.h>

#include <limits>

namespace korv::assets {

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  for (const auto& asset : table)
    if (asset.path && path == asset.path) return &asset;
  return nullptr;
}

Result<std::string> unpack_asset(const EmbeddedAsset& asset) {
  constexpr std::size_t LIMIT = std::numeric_limits<uInt>::max();  // zlib counts in 32 bits
  if (asset.size > LIMIT || asset.packed_size > LIMIT) return fail("damaged asset {}", asset.path);
  std::string out(asset.size, '\0');
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return fail("cannot unpack asset {}", asset.path);
  z.next_in = const_cast<Bytef*>(asset.packed);
  z.avail_in = static_cast<uInt>(asset.packed_size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The output has room for exactly asset.size bytes and one call must finish the stream, so a
  // longer or shorter result, or input left over after the end, fails the test below.
  const int rc = inflate(&z, Z_FINISH);
  const bool whole = rc == Z_STREAM_END && z.avail_out == 0 && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return fail("damaged asset {}", asset.path);
  const auto crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
  if (crc != asset.crc32) return fail("damaged asset {}", asset.path);
  return out;
}

}  // namespace korv::assets
