#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/json_test_records.hpp"
#include "support/cpu_time.hpp"

namespace korv::test {
namespace {

// The read's error text, or "ok " and what a write gives back.
template <class T>
std::string outcome(std::string_view text) {
  auto r = json::read<T>(text);
  return r ? "ok " + json::write(*r) : r.error();
}

struct Case {
  const char* what;
  std::string (*read)(std::string_view);
  std::string input;
  std::string expected;
};

// Every message the envelope reader gives, with the position where reading
// stopped.
TEST(JsonReaderErrors, EnvelopeMessagesAndPositions) {
  auto env = &outcome<Envelope<Json>>;
  const std::vector<Case> cases = {
      {"no success", env, R"({"data":[]})", "missing field `success` at line 1 column 11"},
      {"no success, closing brace on line 3", env, "{\"data\":{\"x\":1},\n \"error\":\"e\"\n}",
       "missing field `success` at line 3 column 1"},
      {"success twice", env, R"({"success":true,"success":false})", "duplicate field `success` at line 1 column 25"},
      {"success as text", env, R"({"success":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 17"},
      {"error as object", env, R"({"success":true,"error":{"text":"no"}})",
       "invalid type: map, expected a string at line 1 column 24"},
      {"array form too short", env, "[true,null]",
       "invalid length 2, expected struct ApiResponse with 3 elements at line 1 column 11"},
      {"array form, fourth element", env, R"([true,null,null,"x"])", "trailing characters at line 1 column 17"},
      {"log line first", env, "Loading config...\n{\"success\":true}", "expected value at line 1 column 1"},
      {"bracketed log tag first", env, "[INFO] ready\n{\"success\":true}", "expected value at line 1 column 2"},
      {"empty output", env, "", "EOF while parsing a value at line 1 column 0"},
      {"blank lines only", env, "\n  \n", "EOF while parsing a value at line 3 column 0"},
      {"cut before a value", env, R"({"success":true,"data":)", "EOF while parsing a value at line 1 column 23"},
      {"second document", env, "{\"success\":true}\n{\"success\":true}", "trailing characters at line 2 column 1"},
      {"text after the document", env, R"({"success":true} x)", "trailing characters at line 1 column 18"},
      {"trailing comma in array form", env, "[true,null,null,]", "trailing comma at line 1 column 17"},
      {"trailing comma in object", env, R"({"success":true,})", "trailing comma at line 1 column 17"},
      {"trailing comma in payload", env, R"({"success":true,"data":[1,2,]})", "trailing comma at line 1 column 29"},
      {"cut list", env, R"({"success":true,"data":[1,2)", "EOF while parsing a list at line 1 column 27"},
      {"cut object", env, R"({"success":true,"data":{"a":1)", "EOF while parsing an object at line 1 column 29"},
      {"cut string", env, R"({"success":true,"error":"cut)", "EOF while parsing a string at line 1 column 28"},
      {"no colon", env, R"({"success" true})", "expected `:` at line 1 column 12"},
      {"no comma in list", env, R"({"success":true,"data":[1 2]})", "expected `,` or `]` at line 1 column 27"},
      {"no comma in object", env, R"({"success":true "data":1})", "expected `,` or `}` at line 1 column 17"},
      {"misspelt literal", env, R"({"success":tru})", "expected ident at line 1 column 15"},
      {"unknown escape", env, R"({"success":true,"error":"a\qb"})", "invalid escape at line 1 column 28"},
      {"short hex escape", env, R"({"success":true,"error":"\u12"})", "invalid escape at line 1 column 30"},
      {"leading zero", env, R"({"success":true,"data":01})", "invalid number at line 1 column 25"},
      {"huge number", env, R"({"success":true,"data":1e400})", "number out of range at line 1 column 28"},
      {"number as key", env, R"({"success":true,"data":{1:2}})", "key must be a string at line 1 column 25"},
      {"trailing surrogate alone", env, R"({"success":true,"error":"\uDC00"})",
       "lone leading surrogate in hex escape at line 1 column 31"},
      {"leading surrogate alone", env, R"({"success":true,"error":"\uD800x"})",
       "unexpected end of hex escape at line 1 column 32"},
      {"raw control character", env, "{\"success\":true,\"error\":\"a\x01" "b\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 27"},
      {"bytes that are not UTF-8", env, "{\"success\":true,\"error\":\"a\xff" "b\"}",
       "invalid unicode code point at line 1 column 29"},
      // Accepted shapes.
      {"extra members skipped", env, R"({"success":true,"extra":[1,{"deep":[null,"x"]}],"error":"e"})",
       R"(ok {"success":true,"data":null,"error":"e"})"},
      {"blank lines around", env, "  \n{\"success\":true}\n\n", R"(ok {"success":true,"data":null,"error":null})"},
      {"escaped member name", env, R"({"succ\u0065ss":false})", R"(ok {"success":false,"data":null,"error":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.what;
}

// A member nobody reads is skipped, yet held to the same grammar as one that
// is read: each malformed value fails in every place a skip meets it, with
// the message and the position (counted from the value's first byte) that
// do not depend on that place.
TEST(JsonReaderErrors, SkippedMembersAreStrictJsonToo) {
  struct Skipped {
    const char* what;
    std::string value;
    std::string message;
    std::size_t column;  // from the value's first byte
  };
  const std::vector<Skipped> cases = {
      {"fraction without digits", "1.", "invalid number", 3},
      {"fraction without digits before an exponent", "1.e5", "invalid number", 3},
      {"negative zero without fraction digits", "-0.", "invalid number", 4},
      {"lone minus", "-", "invalid number", 2},
      {"two minus signs", "--1", "invalid number", 2},
      {"minus before a letter", "-a", "invalid number", 2},
      {"leading zero", "01", "invalid number", 2},
      {"negative leading zero", "-01", "invalid number", 3},
      {"plus sign", "+1", "expected value", 1},
      {"fraction without integer part", ".5", "expected value", 1},
      {"exponent without digits", "1e", "invalid number", 3},
      {"signed exponent without digits", "1e+", "invalid number", 4},
      {"exponent of a letter", "1E-x", "invalid number", 4},
      {"not a number", "NaN", "expected value", 1},
      {"infinity", "Infinity", "expected value", 1},
      {"unknown escape", R"("a\qb")", "invalid escape", 4},
      {"escaped hex byte", R"("\x41")", "invalid escape", 3},
      {"short hex escape", R"("\u12")", "invalid escape", 6},
      {"hex escape of letters", R"("\uZZZZ")", "invalid escape", 4},
      {"raw control character", "\"a\x01" "b\"", "control character (\\u0000-\\u001F) found while parsing a string", 2},
      {"raw tab", "\"tab\there\"", "control character (\\u0000-\\u001F) found while parsing a string", 4},
      {"cut literal true", "tru", "expected ident", 4},
      {"cut literal null", "nul", "expected ident", 4},
      {"cut literal false", "fals", "expected ident", 5},
      {"literal in another case", "nulL", "expected ident", 4},
      {"capitalised literal", "True", "expected value", 1},
      {"number as key", "{1:2}", "key must be a string", 2},
      {"no colon", R"({"k" 1})", "expected `:`", 6},
      {"no comma in list", "[1 2]", "expected `,` or `]`", 4},
      {"no comma in object", R"({"k":1 "j":2})", "expected `,` or `}`", 8},
      {"trailing comma in list", "[1,]", "trailing comma", 4},
      {"trailing comma in object", R"({"k":1,})", "trailing comma", 8},
      {"malformed number deep inside", R"({"a":[{"b":-0.}]})", "invalid number", 15},
  };
  // Where a skip meets the value: the text before it and after it.
  struct Place {
    const char* what;
    std::string (*read)(std::string_view);
    std::string before, after;
  };
  auto slices = [](std::string_view text) {
    auto r = json::object_slices(text);
    return r ? std::string("ok") : r.error();
  };
  const std::vector<Place> places = {
      {"unknown member", &outcome<Envelope<Json>>, R"({"success":true,"extra":)", "}"},
      {"in a list of an unknown member", &outcome<Envelope<Json>>, R"({"success":true,"extra":[)", "]}"},
      {"deep in an unknown member", &outcome<Envelope<Json>>, R"({"success":true,"extra":{"k":[{"j":)", "}]}}"},
      {"unknown member of a record", &outcome<Envelope<Topic>>, R"({"success":true,"data":{"id":"t","name":"n","x":)",
       "}}"},
      {"object slice", slices, R"({"a":)", "}"},
  };
  for (const auto& place : places) {
    // The place itself reads with a good value.
    EXPECT_TRUE(place.read(place.before + "[1.5,-0,true]" + place.after).starts_with("ok")) << place.what;
    for (const auto& c : cases)
      EXPECT_EQ(place.read(place.before + c.value + place.after),
                fmt::format("{} at line 1 column {}", c.message, place.before.size() + c.column))
          << c.what << ", " << place.what;
  }
}

TEST(JsonReaderErrors, RecordMessagesAndPositions) {
  auto topic = &outcome<Envelope<Topic>>;
  auto topics = &outcome<Envelope<std::vector<Topic>>>;
  auto agent = &outcome<AgentResponse>;
  auto skill = &outcome<SkillSummary>;
  const std::vector<Case> cases = {
      {"array form envelope with a topic", topic, R"([true,{"id":"t1","name":"Topic"},null])",
       R"(ok {"success":true,"data":{"id":"t1","name":"Topic"},"error":null})"},
      {"id as number", topic, R"({"success":true,"data":{"id":7,"name":"n"}})",
       "invalid type: integer `7`, expected a string at line 1 column 30"},
      {"id as null", topic, R"({"success":true,"data":{"id":null,"name":"n"}})",
       "invalid type: null, expected a string at line 1 column 33"},
      {"no name", topic, R"({"success":true,"data":{"id":"t"}})", "missing field `name` at line 1 column 33"},
      {"neither member names id", topic, R"({"success":true,"data":{}})", "missing field `id` at line 1 column 25"},
      {"topic array too short", topic, R"({"success":true,"data":["t"]})",
       "invalid length 1, expected struct Topic with 2 elements at line 1 column 28"},
      {"topic array too long", topic, R"({"success":true,"data":["t","n","x"]})",
       "trailing characters at line 1 column 33"},
      {"topic as text", topic, R"({"success":true,"data":"t"})",
       "invalid type: string \"t\", expected struct Topic at line 1 column 26"},
      {"list payload as object", topics, R"({"success":true,"data":{"id":"p"}})",
       "invalid type: map, expected a sequence at line 1 column 23"},
      {"extra record members dropped", topics, R"({"success":true,"data":[{"id":"p","name":"n","x":1,"y":{"z":2}}]})",
       R"(ok {"success":true,"data":[{"id":"p","name":"n"}],"error":null})"},
      {"timestamp with a fraction", agent,
       R"({"response":"r","steps":[{"id":"1","type":"t","content":"c","timestamp":1.5}],"finished":true})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 75"},
      {"timestamp as digits text", agent,
       R"({"response":"r","steps":[{"id":"1","type":"t","content":"c","timestamp":"15"}],"finished":true})",
       "invalid type: string \"15\", expected i64 at line 1 column 76"},
      {"timestamp past 64 bits", agent,
       R"({"response":"r","steps":[{"id":"1","type":"t","content":"c","timestamp":9223372036854775808}],"finished":true})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 91"},
      {"agent array too short", agent, R"(["r",[],true,null])",
       "invalid length 4, expected struct AgentResponse with 5 elements at line 1 column 18"},
      {"agent as text", agent, R"("done")", "invalid type: string \"done\", expected struct AgentResponse at line 1 column 6"},
      {"one-field record", &outcome<ChatResponse>, "[]",
       "invalid length 0, expected struct ChatResponse with 1 element at line 1 column 2"},
      {"message array too short", &outcome<Message>, R"(["user"])",
       "invalid length 1, expected struct Message with 2 elements at line 1 column 8"},
      {"message array too long", &outcome<Message>, R"(["user","hi","x"])", "trailing characters at line 1 column 14"},
      {"name twice", skill, R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {"enabled null", skill, R"({"name":"n","source":"s","path":"p","enabled":null,"eligible":true,"gate":null})",
       "invalid type: null, expected a boolean at line 1 column 50"},
      {"no gate", skill, R"({"name":"n","source":"s","path":"p","enabled":true,"eligible":true})",
       "missing field `gate` at line 1 column 67"},
      {"first missing in field order", skill, R"({"source":"s","path":"p","enabled":true,"eligible":true,"gate":null})",
       "missing field `name` at line 1 column 68"},
      {"short array stops at the first required field", &outcome<Window>, R"(["a"])",
       "invalid length 2, expected struct Window with 3 elements at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.what;
}

TEST(JsonReaderErrors, NestingStopsAfter127Levels) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(json::parse(nested(127)));
  EXPECT_EQ(json::parse(nested(128)).error(), "recursion limit exceeded at line 1 column 128");
  // The envelope counts as the first level.
  EXPECT_TRUE(json::read<Envelope<Json>>(R"({"success":true,"data":)" + nested(126) + "}"));
  EXPECT_EQ(json::read<Envelope<Json>>(R"({"success":true,"data":)" + nested(127) + "}").error(),
            "recursion limit exceeded at line 1 column 150");
  // Skipped members are not limited.
  EXPECT_TRUE(json::read<Envelope<Json>>(R"({"success":true,"skipped":)" + nested(5000) + "}"));
}

// Argument errors of IPC calls: the same messages without a position.
TEST(JsonReaderErrors, WithoutPositions) {
  auto bare = [](auto value_tag, std::string_view text) {
    auto r = json::read<decltype(value_tag)>(text, json::ReadOptions{.positions = false});
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(bare(std::string{}, "5"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(bare(std::string{}, "null"), "invalid type: null, expected a string");
  EXPECT_EQ(bare(std::string{}, "[\"x\"]"), "invalid type: sequence, expected a string");
  EXPECT_EQ(bare(bool{}, "\"true\""), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(bare(std::uint16_t{}, "70000"), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(bare(std::uint32_t{}, "-1"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(bare(std::uint32_t{}, "2.5"), "invalid type: floating point `2.5`, expected u32");
  EXPECT_EQ(bare(double{}, "\"1\""), "invalid type: string \"1\", expected f64");
  EXPECT_EQ(bare(std::vector<std::string>{}, "[\"a\",1]"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(bare(std::vector<std::uint8_t>{}, "[1,256]"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(bare(Topic{}, "{\"id\":\"t\"}"), "missing field `name`");
  EXPECT_EQ(bare(Json{}, "null"), "ok");
  EXPECT_EQ(bare(std::vector<Json>{}, "{}"), "invalid type: map, expected a sequence");
}

TEST(JsonRecords, ObjectAndArrayFormsReadAlike) {
  auto object = json::read<Message>(R"({"content":"hi","role":"user"})");
  auto array = json::read<Message>(R"( [ "user" , "hi" ] )");
  ASSERT_TRUE(object && array);
  EXPECT_EQ(object->role, "user");
  EXPECT_EQ(array->role, "user");
  EXPECT_EQ(object->content, array->content);

  auto agent = json::read<AgentResponse>(R"(["r",[["s1","tool","c",-5,{"k":1}]],false,false,null])");
  ASSERT_TRUE(agent) << agent.error();
  ASSERT_EQ(agent->steps.size(), 1u);
  EXPECT_EQ(agent->steps[0].timestamp, -5);
  EXPECT_EQ(agent->steps[0].metadata, Json({{"k", 1}}));
  ASSERT_TRUE(agent->needs_confirmation);  // false is given, null is not
  EXPECT_EQ(*agent->needs_confirmation, Json(false));
  EXPECT_FALSE(agent->usage);
}

TEST(JsonRecords, AbsentMembers) {
  // Optional: absent and null both mean not given.
  auto a = json::read<AgentResponse>(R"({"response":"r","steps":[],"finished":true,"needsConfirmation":null})");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->needs_confirmation);
  EXPECT_FALSE(a->usage);
  // A JSON-value member that is required takes null as its value.
  auto s = json::read<SkillSummary>(R"({"name":"n","source":"s","path":"p","enabled":true,"eligible":false,"gate":null})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->gate.is_null());
  // field_default keeps the member's default, in both forms.
  auto w1 = json::read<Window>(R"({"title":"t"})");
  auto w2 = json::read<Window>(R"({"title":"t","width":800,"maximized":true})");
  ASSERT_TRUE(w1 && w2);
  EXPECT_EQ(w1->width, 1440u);
  EXPECT_EQ(w2->width, 800u);
  EXPECT_EQ(w2->maximized, true);
  EXPECT_EQ(outcome<Window>(R"({"title":"t","width":null})"),
            "invalid type: null, expected u32 at line 1 column 25");
}

TEST(JsonReader, GenericValues) {
  auto v = json::parse(R"({"b":[18446744073709551615,-9223372036854775808,18446744073709551616,-0,0.5e1],)"
                       R"("a":"\u00e9\ud83d\ude00\/\b","a":"last"})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(json::dump(*v), R"({"a":"last","b":[18446744073709551615,-9223372036854775808,1.8446744073709552e19,-0.0,5.0]})");
  EXPECT_TRUE((*v)["b"][0].is_number_unsigned());
  EXPECT_TRUE((*v)["b"][1].is_number_integer());
  EXPECT_TRUE((*v)["b"][2].is_number_float());

  auto s = json::read<std::string>(R"("\u00e9\ud83d\ude00\/\b\t")");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "\xc3\xa9\xf0\x9f\x98\x80/\b\t");
}

TEST(ObjectSlices, MembersAsRawTexts) {
  auto members = json::object_slices(R"( {"n\u0061me" : "x" , "list":[1, {"a":2}] ,"n":null,"name":"y"} )");
  ASSERT_TRUE(members) << members.error();
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, "name");
  EXPECT_EQ((*members)[0].value, R"("y")");  // a repeated key keeps its last value
  EXPECT_EQ((*members)[1].key, "list");
  EXPECT_EQ((*members)[1].value, R"([1, {"a":2}])");
  EXPECT_EQ((*members)[2].value, "null");

  EXPECT_EQ(json::object_slices("[1]").error(), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(json::object_slices(R"({"a":[1,}")").error(), "expected value at line 1 column 9");
  EXPECT_EQ(json::object_slices(R"({"a":1} {})").error(), "trailing characters at line 1 column 9");
}

TEST(ObjectSlices, RepeatedKeysInLargeObjectsAndLinearCost) {
  // Past the first members the search goes through an index: same rules.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += fmt::format("\"k{}\":{},", i, i);
  text += R"("k3":"again","k39":"last"})";
  auto members = json::object_slices(text);
  ASSERT_TRUE(members) << members.error();
  ASSERT_EQ(members->size(), 40u);
  EXPECT_EQ((*members)[3].key, "k3");
  EXPECT_EQ((*members)[3].value, R"("again")");
  EXPECT_EQ((*members)[39].value, R"("last")");
  EXPECT_EQ((*members)[38].value, "38");

  // 100,000 keys (about 1.1 MB) of one call: a comparison with every earlier
  // key took seconds.
  std::string many = "{";
  for (int i = 0; i < 100'000; ++i) many += fmt::format("\"key{}\":0,", i);
  many += R"("key0":1})";
  // This thread's processor time, not the wall clock's.
  const auto started = test::thread_cpu_time();
  auto all = json::object_slices(many);
  const auto took = test::thread_cpu_time() - started;
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 100'000u);
  EXPECT_EQ(all->front().value, "1");
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(DescribeValue, NamesValuesLikeTheReader) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "null"},
      {" true", "boolean `true`"},
      {"-12", "integer `-12`"},
      {"1e2", "floating point `100.0`"},
      {"0.25", "floating point `0.25`"},
      {R"("a\"b\n")", R"(string "a\"b\n")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(json::describe_value(raw), text) << raw;
    EXPECT_EQ(json::describe_value(*json::parse(raw)), text) << raw;
  }
}

}  // namespace
}  // namespace korv::test
