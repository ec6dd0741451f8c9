#include "startup/app_icon.hpp"

#include <zlib.h>

#include <cmath>
#include <string>

namespace korv::startup {
namespace {

constexpr int SIZE = 512;

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put_u32(png, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put_u32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A deep-blue disc with a lighter ring, on a transparent square.
std::vector<std::uint8_t> draw() {
  std::string rows;
  rows.reserve(SIZE * (1 + SIZE * 4));
  const double c = (SIZE - 1) / 2.0;
  for (int y = 0; y < SIZE; ++y) {
    rows.push_back('\0');  // filter: none
    for (int x = 0; x < SIZE; ++x) {
      double r = std::hypot(x - c, y - c) / (SIZE / 2.0);
      unsigned char px[4] = {0, 0, 0, 0};
      if (r <= 1.0) {
        bool ring = r > 0.72 && r < 0.84;
        px[0] = ring ? 0x7C : 0x1B;
        px[1] = ring ? 0xC4 : 0x2A;
        px[2] = ring ? 0xFF : 0x5E;
        px[3] = r > 0.985 ? static_cast<unsigned char>((1.0 - r) / 0.015 * 255) : 0xFF;
      }
      rows.append(reinterpret_cast<char*>(px), 4);
    }
  }
  uLongf bound = compressBound(rows.size());
  std::string packed(bound, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &bound, reinterpret_cast<const Bytef*>(rows.data()), rows.size(),
            9);
  packed.resize(bound);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_u32(ihdr, SIZE);
  put_u32(ihdr, SIZE);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, deflate, no filter set, no interlace
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return {png.begin(), png.end()};
}

}  // namespace

const std::vector<std::uint8_t>& built_in_icon_png() {
  static const std::vector<std::uint8_t> icon = draw();
  return icon;
}

}  // namespace korv::startup
