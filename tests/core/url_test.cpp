/*
 * Checks URL parsing through a JSON table of cases, then through the fields of single URLs, then
 * by resolving references against a base. A table row gives either the expected serialization or
 * the exact error text, and a successful result is parsed once more to show that href() is stable.
 * The later tests read the fields directly, telling absent parts from empty ones.
 */
#include "core/url/url.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/test_paths.hpp"

namespace korv::url {
namespace {

// Every case of the table: input (and base) → serialization, or the failure.
// The serializations came from node's URL; see make_cases.js beside it.
TEST(UrlTable, EveryCaseGivesItsSerializationOrItsFailure) {
  std::ifstream in(std::filesystem::path(KORV_TEST_SUPPORT_DIR) / "fixtures" / "url" / "cases.json");
  ASSERT_TRUE(in) << "case table missing";
  std::stringstream text;
  text << in.rdbuf();
  const auto cases = Json::parse(text.str());
  // Without this floor, an emptied table would let the loop pass with nothing checked.
  ASSERT_GT(cases.size(), 300u);
  for (const auto& c : cases) {
    const std::string input = c.at("input");
    SCOPED_TRACE(c.dump());
    Result<Url> got;
    if (c.contains("base")) {
      auto base = parse(c.at("base").get<std::string>());
      // A bad base stops the test here, so a row's expected error concerns its input alone.
      ASSERT_TRUE(base) << base.error();
      got = parse(input, *base);
    } else {
      got = parse(input);
    }
    if (c.contains("href")) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->href(), c.at("href").get<std::string>());
      // A serialization reads back as itself.
      auto again = parse(got->href());
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(again->href(), got->href());
    } else {
      ASSERT_FALSE(got) << got->href();
      EXPECT_EQ(got.error(), c.at("error").get<std::string>());
    }
  }
}

TEST(Url, ComponentsAreTheSerializedParts) {
  auto u = parse("HTTPS://us%65r:pa ss@Bücher.DE:8443/a/./b/../c?q=1 2#frag ment");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->scheme, "https");
  // The existing escape %65 stays undecoded, while the raw space in the password becomes %20.
  EXPECT_EQ(u->username, "us%65r");
  EXPECT_EQ(u->password, "pa%20ss");
  EXPECT_EQ(u->host, "xn--bcher-kva.de");
  EXPECT_EQ(u->port, 8443);
  // "." vanishes and ".." removes b, so /a/./b/../c leaves /a/c.
  EXPECT_EQ(u->path, "/a/c");
  EXPECT_EQ(u->query, "q=1%202");
  EXPECT_EQ(u->fragment, "frag%20ment");
  EXPECT_FALSE(u->opaque_path);
  EXPECT_TRUE(u->special());

  auto blank = parse("about:blank");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->host, std::nullopt);
  EXPECT_EQ(blank->path, "blank");
  EXPECT_TRUE(blank->opaque_path);

  auto file = parse("file:///tmp/x");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->host, "");
  auto no_port = parse("http://h:80/");
  ASSERT_TRUE(no_port);
  // 80 is http's default port, so it is dropped; 8443 on https above is kept.
  EXPECT_EQ(no_port->port, std::nullopt);
  auto no_query = parse("http://h/");
  ASSERT_TRUE(no_query);
  EXPECT_EQ(no_query->query, std::nullopt);
  EXPECT_EQ(no_query->fragment, std::nullopt);
}

TEST(Url, ResolvesAgainstABaseThatWasBuiltByHand) {
  Url base;
  base.scheme = "https";
  base.host = "pack.example";
  base.path = "/source-pack/a/b.zip";
  base.query = "v=1";
  auto u = parse("../c.zip", base);
  ASSERT_TRUE(u) << u.error();
  // ".." climbs from /source-pack/a/ to /source-pack/, and the base's query is not carried over.
  EXPECT_EQ(u->href(), "https://pack.example/source-pack/c.zip");
  auto same = parse("", base);
  ASSERT_TRUE(same);
  // An empty reference keeps both the base's path and its query.
  EXPECT_EQ(same->href(), "https://pack.example/source-pack/a/b.zip?v=1");
}

}  // namespace
}  // namespace korv::url
