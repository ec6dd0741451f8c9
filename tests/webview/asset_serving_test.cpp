// The "korv" scheme: embedded assets with their types and the content
// security policy, and errors for everything else.
#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "webview/asset_responder.hpp"
#include "webview/content_security_policy.hpp"
#include "core/embedded_assets.hpp"
#include "webview/live_app.hpp"
#include "support/test_paths.hpp"

namespace korv::test {
namespace {

// Checks both directions: a file on disk must be found in the table, and equal counts at the end
// rule out entries with no file behind them.
TEST(EmbeddedFrontend, EveryFileOfTheFolderUnpacksToItsBytes) {
  // The test frontend went through the build's embedding tool, media that
  // does not compress and files over a megabyte included.
  const auto root = std::filesystem::path(KORV_TEST_SUPPORT_DIR) / "frontend";
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Table keys are relative paths with forward slashes, which generic_string gives on any
    // platform.
    const auto rel = std::filesystem::relative(e.path(), root).generic_string();
    SCOPED_TRACE(rel);
    const auto* asset = assets::find_asset(korv_embedded_assets_table(), rel);
    ASSERT_NE(asset, nullptr);
    auto bytes = assets::unpack_asset(*asset);
    ASSERT_TRUE(bytes) << bytes.error();
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(*bytes == read_file(e.path()));
  }
  EXPECT_EQ(korv_embedded_assets_table().size(), files);
  // A leading slash is not part of a key. Request paths do start with one, so the responder has to
  // drop it before the lookup.
  EXPECT_EQ(assets::find_asset(korv_embedded_assets_table(), "/index.html"), nullptr);
}

TEST(EmbeddedFrontend, DamagedStreamsAreRefused) {
  const std::string content = "<!doctype html><p>hello</p>";
  // compressBound gives the worst case size. compress2 reads it as the buffer's capacity and
  // overwrites it with the length really used, which is why packed is resized only afterwards.
  uLongf bound = compressBound(content.size());
  std::string packed(bound, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &bound, reinterpret_cast<const Bytef*>(content.data()),
            content.size(), 9);
  packed.resize(bound);
  // The checksum covers the unpacked content, not the packed stream.
  const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
  std::string flipped = packed;
  // The middle byte lies in the compressed data, clear of zlib's two-byte header and four-byte
  // trailer.
  flipped[packed.size() / 2] ^= 0x10;
  struct Case {
    std::string name, packed;
    std::size_t size;
    std::uint32_t crc;
    bool ok;
  };
  // Each bad case changes one thing about the intact one. Cutting 5 bytes removes the four-byte
  // trailer and one byte before it. The content is 27 bytes long, so the two wrong sizes are 26
  // and 28. With the checksum's lowest bit flipped, the stream and the size are still right, so
  // only the checksum comparison can refuse it.
  const std::vector<Case> cases = {
      {"intact", packed, content.size(), crc, true},
      {"a flipped bit", flipped, content.size(), crc, false},
      {"cut short", packed.substr(0, packed.size() - 5), content.size(), crc, false},
      {"longer than recorded", packed, content.size() - 1, crc, false},
      {"shorter than recorded", packed, content.size() + 1, crc, false},
      {"another checksum", packed, content.size(), crc ^ 1, false},
      {"not zlib", content, content.size(), crc, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The asset points into c.packed, so the case has to outlive it.
    assets::EmbeddedAsset a{"page.html", reinterpret_cast<const unsigned char*>(c.packed.data()), c.packed.size(),
                            c.size, c.crc};
    auto r = assets::unpack_asset(a);
    // Whatever the damage, the error is the same text with the asset's name. The responder test
    // below expects that text as the body of a 500.
    EXPECT_EQ(r.has_value(), c.ok);
    if (c.ok) EXPECT_EQ(*r, content);
    else EXPECT_EQ(r.error(), "damaged asset page.html");
  }
}

TEST(AssetResponder, AnswersByPath) {
  PageAssets pages;
  pages.add("index.html", "<p>home</p>");
  // The upper case extension must still give the JavaScript type.
  pages.add("assets/app.JS", "console.log(1)");
  pages.add("img/logo.png", "\x89PNG");
  pages.add("fonts/a b.woff2", "font");
  pages.add("scene.spz", "scene");
  // These bytes are no zlib stream, so the entry is found by its path but fails to unpack, which
  // must give 500 and not 404.
  pages.add_raw("broken.css", "not zlib", 3, 0);
  const auto csp = webview::content_security_policy();
  struct Case {
    std::string path;
    int status;
    std::string type, body;
  };
  // Paths arrive percent-encoded: %20 has to match the space in the stored name. The check for
  // parent folders must see the decoded path, or %2e%2e would pass as an ordinary name. Empty
  // segments, an encoded NUL and broken escapes such as %zz or a cut %2 give 400, while a
  // well-formed path with no entry gives 404.
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8", "<p>home</p>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<p>home</p>"},
      {"/assets/app.JS", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/img/logo.png", 200, "image/png", "\x89PNG"},
      {"/fonts/a%20b.woff2", 200, "font/woff2", "font"},
      {"/scene.spz", 200, "application/octet-stream", "scene"},
      {"/missing.html", 404, "text/plain; charset=utf-8", "asset not found: missing.html"},
      {"/img/", 400, "text/plain; charset=utf-8", "invalid asset path"},
      {"/img/../index.html", 400, "text/plain; charset=utf-8", "invalid asset path"},
      {"/img/%2e%2e/index.html", 400, "text/plain; charset=utf-8", "invalid asset path"},
      {"/img//logo.png", 400, "text/plain; charset=utf-8", "invalid asset path"},
      {"/a%00b", 400, "text/plain; charset=utf-8", "invalid asset path"},
      {"/a%zz", 400, "text/plain; charset=utf-8", "invalid asset path"},
      {"/a%2", 400, "text/plain; charset=utf-8", "invalid asset path"},
      {"/broken.css", 500, "text/plain; charset=utf-8", "damaged asset broken.css"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = webview::respond_with_asset(pages.table(), c.path, csp);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(r.body, c.body);
    // Error answers carry the policy as well; at() throws if the header is absent.
    EXPECT_EQ(r.headers.at("Content-Security-Policy"), csp);
  }
}

// Loads the page in a live web view, so it also proves what the direct calls above cannot: that
// the engine accepts the scheme's answers and enforces the policy.
TEST(AssetServing, ThePageGetsTypesPolicyAndErrorsAndThePolicyHolds) {
  PageAssets pages;
  pages.add("index.html",
            "<!doctype html><meta charset=utf-8><script>window.inlineRan = true;</script>"
            "<script src='app.js'></script><p>home</p>");
  pages.add("app.js", "window.scriptRan = true;");
  pages.add("data/info.json", R"({"a":1})");
  LiveApp live(pages);
  live.start();
  // The script awaits its fetches and returns one object, which arrives here as JSON. Its relative
  // paths resolve against the page's own origin, and fetch does not reject on a 404, so look can
  // read the error's status and body.
  auto r = live.eval(R"(
    const look = async (path) => {
      const res = await fetch(path);
      return {status: res.status, type: res.headers.get("content-type"),
              csp: res.headers.get("content-security-policy"), body: await res.text()};
    };
    let evalOutcome;
    try { eval("1"); evalOutcome = "allowed"; } catch (e) { evalOutcome = e.name; }
    return {inline: window.inlineRan === true, script: window.scriptRan === true, eval: evalOutcome,
            origin: location.origin, json: await look("data/info.json"), missing: await look("nope.js")};)");
  ASSERT_TRUE(r) << r.error();
  const auto csp = webview::content_security_policy();
  EXPECT_EQ((*r)["inline"], true);
  EXPECT_EQ((*r)["script"], true);
  // The header comparison below shows only that the policy was sent; a blocked eval shows that it
  // is in force. Without it the value would be "allowed".
  EXPECT_EQ((*r)["eval"], "EvalError") << "the policy's script-src was not applied";
  EXPECT_EQ((*r)["origin"], "korv://localhost");
  // Compares the whole object, so the type must be exactly application/json, with no charset added
  // as the text types have.
  EXPECT_EQ((*r)["json"], Json({{"status", 200}, {"type", "application/json"}, {"csp", csp}, {"body", R"({"a":1})"}}));
  EXPECT_EQ((*r)["missing"]["status"], 404);
  EXPECT_EQ((*r)["missing"]["body"], "asset not found: nope.js");
}

}  // namespace
}  // namespace korv::test
