/*
 * Runs the start-up check of the packaged frontend against asset tables built in memory. An
 * AssetTable starts out complete; a test damages it through files() or corrupt_path, and check()
 * packs it with build(), hands the result to verify_frontend_assets and returns the status with
 * the text written. Comparing the text as well as the error shows how many groups passed before
 * the check stopped.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <deque>
#include <map>

#include "startup/frontend_self_check.hpp"

namespace korv {
namespace {

using assets::EmbeddedAsset;

// The eight signature bytes are real, the rest is no image data. The complete table passes with
// it, so the check does not decode the picture.
const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-image";
const char* SCENE_A = "worlds/mountain-lake-executive-office/mountain-lake-executive-office.spz";
const char* SCENE_B = "worlds/ocean-command-room/ocean-command-room.spz";

// A packed asset table built the way the embedding tool builds it.
class AssetTable {
 public:
  AssetTable() {
    for (const char* p : {"index.html", "windows-operator-overlay.html", "windows-operator-cursor.html",
                          "windows-operator-screen-glow.html"})
      files_[p] = "<html></html>";
    for (const char* p : {"orb/AI_Orb3.png", "orb/AI_Orb3_purple.png", "orb/AI_Orb3_teal.png", "orb/AI_Orb3_amber.png"})
      files_[p] = PNG;
    // One byte more than the 1,000,000 that a case below expects to be refused, so the two sizes
    // pin the limit from both sides.
    files_[SCENE_A] = std::string(1'000'001, 's');
    files_[SCENE_B] = std::string(1'000'001, 's');
  }
  std::map<std::string, std::string>& files() { return files_; }
  std::string corrupt_path;  // packed stream of this asset is cut short

  // The entries own nothing: path points at a key of files_ and the data into packed_. They hold
  // until the next build(), the erasure of that file or the end of this object, so the AssetTable
  // must outlive the table.
  std::vector<EmbeddedAsset> build() {
    packed_.clear();
    std::vector<EmbeddedAsset> table;
    for (const auto& [path, raw] : files_) {
      // compressBound gives the worst case; compress2 then overwrites bound with the length really
      // used, which is why out is resized afterwards.
      uLongf bound = compressBound(raw.size());
      std::string out(bound, '\0');
      compress2(reinterpret_cast<Bytef*>(out.data()), &bound, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9);
      // Only the stream is halved. The raw size and checksum below still describe the whole
      // content, so the entry promises more than can be unpacked.
      out.resize(path == corrupt_path ? bound / 2 : bound);
      auto& kept = packed_.emplace_back(std::move(out));
      table.push_back({path.c_str(), reinterpret_cast<const unsigned char*>(kept.data()), kept.size(), raw.size(),
                       static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(raw.data()), raw.size()))});
    }
    return table;
  }

 private:
  std::map<std::string, std::string> files_;
  // A deque does not move its strings when it grows, so pointers taken for earlier entries stay
  // good while later ones are added.
  std::deque<std::string> packed_;
};

struct Outcome {
  Status status;
  std::string out;
};

Outcome check(AssetTable& t, bool folder = true) {
  auto table = t.build();
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  auto status = startup::verify_frontend_assets(table, folder, out);
  std::fclose(out);
  // The stream sets buf and len when it is closed, so they are read only after fclose; the buffer
  // is then the caller's to free.
  std::string text(buf, len);
  std::free(buf);
  return {status, text};
}

const std::string LINE1 = "Frontend directory and all four startup assets verified\n";
const std::string LINE2 = "All four packaged orb overlays verified\n";
const std::string LINE3 = "Both packaged room scene assets verified\n";

TEST(FrontendSelfCheck, CompleteFrontendPassesAllThreeGroups) {
  AssetTable t;
  auto r = check(t);
  EXPECT_TRUE(r.status) << r.status.error();
  EXPECT_EQ(r.out, LINE1 + LINE2 + LINE3);
}

TEST(FrontendSelfCheck, FirstFailureStopsTheCheck) {
  struct Case {
    std::string name;
    std::function<void(AssetTable&)> damage;
    std::string error;
    std::string lines;
  };
  // The last field holds the lines of the groups that passed: none when a page fails, LINE1 when
  // an orb fails, LINE1 and LINE2 when a scene fails.
  const Case cases[] = {
      {"missing page", [](AssetTable& t) { t.files().erase("windows-operator-cursor.html"); },
       "Missing startup asset: windows-operator-cursor.html", ""},
      {"first missing page wins", [](AssetTable& t) {
         // The page that is checked later is erased first, so the error must follow the order of
         // the check and not that of the damage.
         t.files().erase("windows-operator-screen-glow.html");
         t.files().erase("windows-operator-overlay.html");
       }, "Missing startup asset: windows-operator-overlay.html", ""},
      {"missing orb", [](AssetTable& t) { t.files().erase("orb/AI_Orb3_teal.png"); }, "Missing packaged orb overlay",
       LINE1},
      {"orb of 7 bytes", [](AssetTable& t) { t.files()["orb/AI_Orb3_purple.png"] = PNG.substr(0, 7); },
       "Invalid packaged orb PNG: orb/AI_Orb3_purple.png", LINE1},
      {"orb with other bytes", [](AssetTable& t) { t.files()["orb/AI_Orb3.png"] = "GIF89a-not-a-png"; },
       "Invalid packaged orb PNG: orb/AI_Orb3.png", LINE1},
      {"damaged orb stream", [](AssetTable& t) { t.corrupt_path = "orb/AI_Orb3_amber.png"; },
       "Invalid packaged orb PNG: orb/AI_Orb3_amber.png", LINE1},
      {"scene of exactly 1,000,000 bytes", [](AssetTable& t) { t.files()[SCENE_B] = std::string(1'000'000, 's'); },
       std::string("Incomplete packaged room scene: ") + SCENE_B, LINE1 + LINE2},
      {"missing scene", [](AssetTable& t) { t.files().erase(SCENE_A); }, "Missing packaged room scene", LINE1 + LINE2},
      {"truncated scene stream", [](AssetTable& t) { t.corrupt_path = SCENE_A; },
       std::string("Incomplete packaged room scene: ") + SCENE_A, LINE1 + LINE2},
  };
  for (const auto& c : cases) {
    AssetTable t;
    c.damage(t);
    auto r = check(t);
    ASSERT_FALSE(r.status) << c.name;
    EXPECT_EQ(r.status.error(), c.error) << c.name;
    EXPECT_EQ(r.out, c.lines) << c.name;
  }
}

TEST(FrontendSelfCheck, FrontendMustBeAFolder) {
  AssetTable t;
  // The table is complete here, so only the folder flag can cause the refusal, and it comes before
  // any group is reported.
  auto r = check(t, false);
  EXPECT_EQ(r.status.error(), "Packaged frontend must be a directory, not a Windows drive URL");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace korv
