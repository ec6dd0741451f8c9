#include "core/json_canonical.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/json.hpp"

namespace korv::json {
namespace {

// Canonical text is exactly what the writer makes of what the reader reads.
TEST(JsonCanonical, RecognisesTheWritersOwnFormOnly) {
  struct Case {
    std::string text;
    bool canonical;
  };
  for (const auto& c : std::vector<Case>{
           {R"({})", true},
           {R"( {"a":1} )", true},
           {"\n{\"a\":1}\n", true},
           {R"({"a":1,"b":[true,false,null,"x"],"c":{"d":-5,"e":12.5}})", true},
           {R"({"a":"é\n\"\\\u0001"})", true},
           {R"({"a":0.0,"b":-0.0,"c":1e20,"d":1.5e-7,"e":100.0,"f":0.001})", true},
           {R"({"b":1,"a":2})", false},              // keys out of order
           {R"({"a":1,"a":2})", false},              // a key twice
           {R"({"a": 1})", false},                   // white space inside
           {R"({"a":12.50})", false},                // written back as 12.5
           {R"({"a":1E2})", false},
           {R"({"a":1e2})", false},                  // written back as 100.0
           {R"({"a":-0})", false},                   // written back as -0.0
           {R"({"a":01})", false},
           {R"({"a":12345678901234567890})", false}, // past the integer fast path
           {R"({"a":"\/"})", false},                 // "/" is written as it is
           {R"({"a":"\u00e9"})", false},             // é is written as it is
           {R"({"a":"\u001F"})", false},             // lower-case hex only
           {R"({"a":"\u000a"})", false},             // \n has a short form
           {R"({"\u0061":1})", false},               // escaped keys take the long road
           {"{\"a\":\"\x01\"}", false},              // raw control character
           {"{\"a\":\"\xff\"}", false},              // not UTF-8
           {R"([1])", false},                        // not an object
           {R"({"a":1}{})", false},
           {R"({"a":1)", false},
           {R"(log {"a":1})", false},
           {"", false},
       }) {
    auto o = canonical_object(c.text);
    EXPECT_EQ(o.has_value(), c.canonical) << c.text;
    if (o) {
      auto doc = json::parse(c.text);
      ASSERT_TRUE(doc) << c.text;
      EXPECT_EQ(json::dump(*doc), o->text) << c.text;
    }
  }
}

TEST(JsonCanonical, TopLevelMembersAreItsSlices) {
  auto o = canonical_object(R"({"data":{"a":[1,{"b":2}]},"error":"x","success":true})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->member("data"), R"({"a":[1,{"b":2}]})");
  EXPECT_EQ(o->member("error"), R"("x")");
  EXPECT_EQ(o->member("success"), "true");
  EXPECT_EQ(o->member("b"), "");
}

// Whatever the writer writes is recognised, and nothing is recognised that
// the writer would write differently.
TEST(JsonCanonical, RandomDocumentsRoundTrip) {
  std::mt19937_64 rng(7);
  std::function<Json(int)> make = [&](int depth) -> Json {
    switch (rng() % (depth > 3 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return static_cast<bool>(rng() & 1);
      case 2: return static_cast<std::int64_t>(rng() % 2000) - 1000;
      case 3: return std::ldexp(static_cast<double>(rng() % 100000) - 50000, static_cast<int>(rng() % 80) - 40);
      case 4: {
        std::string s;
        const char* pieces[] = {"a", "\"", "\\", "\n", "\x02", "/", "é"};
        for (int i = rng() % 6; i > 0; --i) s += pieces[rng() % 7];
        return s;
      }
      case 5: {
        Json a = Json::array();
        for (int i = rng() % 4; i > 0; --i) a.push_back(make(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (int i = rng() % 4; i > 0; --i) o[std::string(1, "bac"[rng() % 3]) + std::to_string(rng() % 3)] = make(depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 2000; ++i) {
    Json doc = {{"data", make(0)}, {"success", true}};
    std::string text = json::dump(doc);
    auto o = canonical_object(text);
    ASSERT_TRUE(o) << text;
    EXPECT_EQ(o->member("data"), json::dump(doc["data"]));
    // Node's own order and spacing are recognised only when they match.
    std::string spaced = doc.dump(1);
    if (canonical_object(spaced)) {
      EXPECT_EQ(json::dump(*json::parse(spaced)), spaced);
    }
  }
}

}  // namespace
}  // namespace korv::json
