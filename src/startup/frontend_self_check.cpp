#include "startup/frontend_self_check.hpp"

#include <array>
#include <cstring>

namespace korv::startup {
namespace {

constexpr std::array<const char*, 4> STARTUP_PAGES = {"index.html", "windows-operator-overlay.html",
                                                      "windows-operator-cursor.html",
                                                      "windows-operator-screen-glow.html"};
constexpr std::array<const char*, 4> ORB_OVERLAYS = {"orb/AI_Orb3.png", "orb/AI_Orb3_purple.png",
                                                     "orb/AI_Orb3_teal.png", "orb/AI_Orb3_amber.png"};
constexpr std::array<const char*, 2> ROOM_SCENES = {
    "worlds/mountain-lake-executive-office/mountain-lake-executive-office.spz",
    "worlds/ocean-command-room/ocean-command-room.spz"};
constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";
constexpr std::size_t MIN_ROOM_SCENE = 1'000'000;  // a scene must be larger than this

void say(std::FILE* out, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

}  // namespace

Status verify_frontend_assets(std::span<const assets::EmbeddedAsset> table, bool frontend_is_folder,
                              std::FILE* out) {
  if (!frontend_is_folder) return fail("Packaged frontend must be a directory, not a Windows drive URL");

  for (const char* name : STARTUP_PAGES)
    if (!assets::find_asset(table, name)) return fail("Missing startup asset: {}", name);
  say(out, "Frontend directory and all four startup assets verified");

  for (const char* name : ORB_OVERLAYS) {
    const auto* asset = assets::find_asset(table, name);
    if (!asset) return fail("Missing packaged orb overlay");
    auto bytes = assets::unpack_asset(*asset);
    if (!bytes || !bytes->starts_with(PNG_SIGNATURE)) return fail("Invalid packaged orb PNG: {}", name);
  }
  say(out, "All four packaged orb overlays verified");

  for (const char* name : ROOM_SCENES) {
    const auto* asset = assets::find_asset(table, name);
    if (!asset) return fail("Missing packaged room scene");
    auto bytes = assets::unpack_asset(*asset);
    if (!bytes || bytes->size() <= MIN_ROOM_SCENE) return fail("Incomplete packaged room scene: {}", name);
  }
  say(out, "Both packaged room scene assets verified");
  return {};
}

}  // namespace korv::startup

#include "startup/context_thread.hpp"

namespace korv::startup {

int run_frontend_self_check(const std::function<std::span<const assets::EmbeddedAsset>()>& make_context) {
  std::span<const assets::EmbeddedAsset> table;
  auto ran = run_on_context_thread([&] { table = make_context(); });
  if (!ran) {
    std::fprintf(stderr, "generated application context failed during creation: %s\n", ran.error().c_str());
    return 101;
  }
  auto checked = verify_frontend_assets(table, true, stdout);
  if (!checked) {
    std::fprintf(stderr, "fatal error: %s\n", checked.error().c_str());
    return 101;
  }
  return 0;
}

}  // namespace korv::startup
