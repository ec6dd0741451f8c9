#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "core/json.hpp"
#include "core/json_test_records.hpp"

namespace korv::test {
namespace {

TEST(JsonWriter, RecordsInDeclaredOrderWithNulls) {
  AgentResponse a;
  a.response = "done";
  a.steps.push_back(AgentStep{"s1", "tool", "ran", -3, std::nullopt});
  a.finished = true;
  a.usage = Json{{"output", 2}, {"input", 1}};
  EXPECT_EQ(json::write(a),
            R"({"response":"done","steps":[{"id":"s1","type":"tool","content":"ran","timestamp":-3,"metadata":null}],)"
            R"("finished":true,"needsConfirmation":null,"usage":{"input":1,"output":2}})");
}

// Reading and writing back: unknown members gone, optional members null,
// generic members with their keys ascending.
TEST(JsonWriter, ReadThenWrite) {
  auto skill = json::read<SkillSummary>(
      R"({"gate":{"zeta":[3,1],"alpha":{"y":1,"x":2}},"eligible":true,"enabled":false,"path":"/p",)"
      R"("source":"user","name":"n","extra":{"dropped":true},"description":null})");
  ASSERT_TRUE(skill) << skill.error();
  EXPECT_EQ(json::write(*skill),
            R"({"name":"n","description":null,"version":null,"source":"user","path":"/p","enabled":false,)"
            R"("eligible":true,"gate":{"alpha":{"x":2,"y":1},"zeta":[3,1]}})");
  EXPECT_EQ(json::write(std::vector<Topic>{{"1", "a"}, {"2", "b"}}), R"([{"id":"1","name":"a"},{"id":"2","name":"b"}])");
}

TEST(JsonWriter, SkippedWhenNotGiven) {
  EXPECT_EQ(json::write(Connection{"c1", std::nullopt}), R"({"id":"c1"})");
  EXPECT_EQ(json::write(Connection{"c1", "acct"}), R"({"id":"c1","account":"acct"})");
  EXPECT_EQ(json::write_pretty(Connection{"c1", std::nullopt}), "{\n  \"id\": \"c1\"\n}");
  EXPECT_EQ(json::to_ordered(Connection{"c1", std::nullopt}).dump(), R"({"id":"c1"})");
  // Reading is unchanged: absent or null is not given.
  auto c = json::read<Connection>(R"({"id":"c1","account":null})");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->account);
}

TEST(JsonWriter, StringEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8 become U+FFFD, so the text always parses.
      {"a\xff" "b\xed\xa0\x80", "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(json::write(in), out);
    EXPECT_EQ(json::dump(Json(in)), out);
    EXPECT_TRUE(json::parse(out)) << out;
  }
  // A long text exercises the word-at-a-time scan on both sides of an escape.
  std::string longer(100, 'x');
  longer[50] = '"';
  EXPECT_EQ(json::write(longer), "\"" + longer.substr(0, 50) + "\\\"" + longer.substr(51) + "\"");
}

TEST(JsonWriter, Numbers) {
  const std::vector<std::pair<double, std::string>> doubles = {
      {1.0, "1.0"},         {1.5, "1.5"},       {-0.0, "-0.0"},          {0.0001, "0.0001"},
      {1e-7, "1e-7"},       {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.5e300, "1.5e300"},
      {123456.789, "123456.789"}, {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, text] : doubles) EXPECT_EQ(json::write(v), text) << text;
  EXPECT_EQ(json::write(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(json::write(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(json::write(std::uint8_t{200}), "200");
}

TEST(JsonWriter, PrettyForm) {
  Json doc = {{"b", {1, 2}}, {"a", Json::object()}, {"c", Json::array()}, {"d", {{"x", nullptr}, {"w", "t"}}}};
  const std::string expected =
      "{\n"
      "  \"a\": {},\n"
      "  \"b\": [\n"
      "    1,\n"
      "    2\n"
      "  ],\n"
      "  \"c\": [],\n"
      "  \"d\": {\n"
      "    \"w\": \"t\",\n"
      "    \"x\": null\n"
      "  }\n"
      "}";
  EXPECT_EQ(json::dump_pretty(doc), expected);
  EXPECT_EQ(json::dump_pretty(doc), doc.dump(2));
  EXPECT_EQ(json::dump_pretty(Json::object()), "{}");
  EXPECT_EQ(json::write_pretty(Topic{"1", "n"}), "{\n  \"id\": \"1\",\n  \"name\": \"n\"\n}");
}

TEST(JsonWriter, GenericRoundTrip) {
  const std::string text =
      R"({"a":[1,-2,2.5,1e-9,true,false,null,"\u0001\n\"é"],"b":{"nested":{"deep":[[],{}]}},"c":18446744073709551615})";
  auto first = json::parse(text);
  ASSERT_TRUE(first) << first.error();
  auto again = json::parse(json::dump(*first));
  auto pretty = json::parse(json::dump_pretty(*first));
  ASSERT_TRUE(again && pretty);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(*pretty, *first);
  EXPECT_EQ(*first, Json::parse(text));  // the same document nlohmann builds
}

TEST(JsonWriter, OrderedDocuments) {
  OrderedJson o = json::to_ordered(Window{"main", 1200, std::nullopt});
  EXPECT_EQ(o.dump(), R"({"title":"main","width":1200,"maximized":null})");
  std::map<std::string, Topic> by_key = {{"z", {"1", "a"}}, {"b", {"2", "b"}}};
  EXPECT_EQ(json::write(by_key), R"({"b":{"id":"2","name":"b"},"z":{"id":"1","name":"a"}})");
  EXPECT_EQ(json::to_ordered(by_key).dump(), json::write(by_key));
}

}  // namespace
}  // namespace korv::test
