// The `Config` record: strict reading, defaults, and the two written forms.
#include <gtest/gtest.h>

#include <functional>

#include "data/config_record.hpp"

namespace korv::test {
namespace {

using data::Config;
using data::config_from_text;
using data::config_from_value;
using data::config_to_text;
using data::config_to_value;

// A key left out of the text keeps the member's default, so an empty object shows the defaults
// themselves. The expected reply also fixes which members are written at their default: `language`
// appears as an empty text, while other texts such as `aiName` are left out when empty.
TEST(ConfigRecord, AnEmptyObjectGivesTheDefaultsAndNineWrittenMembers) {
  auto config = config_from_text("{}");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->voiceId, "en-US-ChristopherNeural");
  EXPECT_EQ(config->voiceSpeed, 1.0f);
  EXPECT_EQ(config->audioInputVolume, 100);
  EXPECT_EQ(config->audioOutputVolume, 100);
  EXPECT_FALSE(config->toolPermissions || config->capabilityPermissions || config->modelTiers);
  EXPECT_EQ(config_to_text(*config),
            R"({"voiceEnabled":false,"voiceSpeed":1.0,"realtimeVoiceInactivityMinutes":0,"audioInputVolume":100,)"
            R"("audioOutputVolume":100,"setupCompleted":false,"voiceId":"en-US-ChristopherNeural",)"
            R"("idleTimeoutMinutes":0,"language":""})");
  // An empty array is the same record.
  auto from_array = config_from_text("[]");
  // An array is read by position, so one without elements leaves each member at its default.
  ASSERT_TRUE(from_array);
  EXPECT_EQ(config_to_text(*from_array), config_to_text(*config));
}

TEST(ConfigRecord, ReadsWhatFitsAndPassesOverOtherKeys) {
  struct Case {
    std::string text;
    std::function<void(const Config&)> check;
  };
  // Keys outside the record are passed over without a look at their value: `pinHash` may come
  // twice and with two types, though a second `voiceId` is refused in the next test. Names match
  // by exact case, so `VoiceId` counts as unknown. A whole number fits the float member, and an
  // empty `voiceId` given in the text is kept, not replaced by the default.
  const std::vector<Case> cases = {
      {R"({"pinHash":"x","pinHash":5,"activeBusinessId":[1,{"a":null}],"unknown":{}})",
       [](const Config& c) { EXPECT_EQ(c.voiceId, "en-US-ChristopherNeural"); }},
      {R"({"VoiceId":"other"})", [](const Config& c) { EXPECT_EQ(c.voiceId, "en-US-ChristopherNeural"); }},
      {R"({"voiceId":""})", [](const Config& c) { EXPECT_EQ(c.voiceId, ""); }},
      {R"({"voiceSpeed":2})", [](const Config& c) { EXPECT_EQ(c.voiceSpeed, 2.0f); }},
      {R"({"audioInputVolume":255,"audioOutputVolume":0})",
       [](const Config& c) {
         EXPECT_EQ(c.audioInputVolume, 255);
         EXPECT_EQ(c.audioOutputVolume, 0);
       }},
      {R"({"toolPermissions":null,"modelTiers":{}})",
       [](const Config& c) {
         // Null reads as absent, but an empty object is a value of its own; the two must stay
         // distinct because only the second is written back.
         EXPECT_FALSE(c.toolPermissions);
         EXPECT_EQ(c.modelTiers, Json::object());
       }},
      {R"(["Ava"])",
       [](const Config& c) {
         // The single element goes to the first declared field, `aiName`, and the fields past the
         // end of the array keep their defaults.
         EXPECT_EQ(c.aiName, "Ava");
         EXPECT_EQ(c.voiceId, "en-US-ChristopherNeural");
       }},
      {"\t{ \"aiName\" : \"a\\u00e9\\n\" }\n ", [](const Config& c) { EXPECT_EQ(c.aiName, "a\xC3\xA9\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = config_from_text(c.text);
    ASSERT_TRUE(config) << config.error();
    c.check(*config);
  }
}

TEST(ConfigRecord, RefusesWhatDoesNotFit) {
  // Every field in declared order, then one more element.
  OrderedJson all = json::to_ordered(Config{});
  // Unlike `config_to_value`, `to_ordered` leaves out no empty or absent member, so the array has
  // one element for each position the reader knows.
  OrderedJson elements = OrderedJson::array();
  for (const auto& [key, value] : all.items()) elements.push_back(value);
  // A field added to or removed from `Config` changes this count, and with it the 46 in the last
  // message of this test.
  ASSERT_EQ(elements.size(), 45u);
  // The full-length array must be accepted first; otherwise the refusal of the longer one could
  // come from an element that does not fit, not from the length.
  ASSERT_TRUE(config_from_text(elements.dump()));
  elements.push_back("");
  const std::string long_array = elements.dump();
  struct Case {
    std::string text;
    std::string error;  // the start of the message
  };
  // The numbers sit just past their ranges: 256 for a u8, 4294967296 (2 to the 32nd) for a u32,
  // and 1e39 for a float, whose largest value is about 3.4e38. `50.0` is refused for an integer
  // member although it is whole, because the form of the number decides.
  const std::vector<Case> cases = {
      {R"({"voiceId":"a","voiceId":"b"})", "duplicate field `voiceId` at line 1 column"},
      {R"({"aiName":null})", "invalid type: null, expected a string"},
      {R"({"voiceEnabled":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"audioInputVolume":256})", "invalid value: integer `256`, expected u8"},
      {R"({"audioInputVolume":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"audioInputVolume":50.0})", "invalid type: floating point `50.0`, expected u8"},
      {R"({"idleTimeoutMinutes":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"voiceSpeed":"1"})", "invalid type: string \"1\", expected f32"},
      {R"({"voiceSpeed":1e39})", "invalid value: `voiceSpeed` is out of range"},
      {long_array, "trailing characters at line 1 column"},
      {R"("text")", "invalid type: string \"text\", expected struct Config"},
      {"7", "invalid type: integer `7`, expected struct Config"},
      {"null", "invalid type: null, expected struct Config"},
      {R"({"aiName":"a",})", "trailing comma"},
      {R"({"aiName":"a"} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = config_from_text(c.text);
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().starts_with(c.error)) << config.error();
  }
  // The same 46 elements, already parsed, are refused with a length: a value has no line or column
  // to name, and no trailing characters.
  auto from_value = config_from_value(*json::parse(long_array));
  EXPECT_EQ(from_value.error(), "invalid length 46, expected fewer elements in array");
}

TEST(ConfigRecord, WritesEmptyTextsAndAbsentValuesOnlyWhereTheyMustAppear) {
  Config c;
  c.voiceId = "";
  c.wakeWord = "";
  c.language = "";
  c.toolPermissions = Json::object();
  c.aiName = "Ava \"the\" \\ bot";
  auto value = config_to_value(c);
  // An empty `voiceId` or `wakeWord` is left out of the file, as is an absent optional, but
  // `language` is written even when empty and `toolPermissions` because an empty object is
  // present.
  EXPECT_FALSE(value.contains("voiceId"));
  EXPECT_FALSE(value.contains("wakeWord"));
  EXPECT_FALSE(value.contains("capabilityPermissions"));
  EXPECT_EQ(value["language"], "");
  EXPECT_EQ(value["toolPermissions"], Json::object());
  // Read back, the empty voice is the default again; everything else is as written.
  auto back = config_from_text(json::dump(value));
  ASSERT_TRUE(back);
  // The key was left out on writing, so reading finds nothing to set. The empty voice therefore
  // does not survive a round trip through the file, even though the reader would keep an explicit
  // empty text.
  EXPECT_EQ(back->voiceId, "en-US-ChristopherNeural");
  EXPECT_EQ(back->aiName, c.aiName);
  EXPECT_EQ(back->toolPermissions, Json::object());
  EXPECT_NE(config_to_text(c).find(R"("aiName":"Ava \"the\" \\ bot")"), std::string::npos);
}

TEST(ConfigRecord, VoiceSpeedIsShortInTheReplyAndExactInTheFile) {
  struct Case {
    float speed;
    std::string reply;
    std::string file;
  };
  // 1.1 has no exact binary form. The reply prints the shortest digits that name the float, "1.1",
  // while the file value holds it widened to a double, whose own shortest digits are
  // 1.100000023841858. 0.75 and 2.0 are exact in both, so their two forms agree.
  for (const auto& c : std::vector<Case>{{1.1f, "1.1", "1.100000023841858"},
                                         {0.9f, "0.9", "0.8999999761581421"},
                                         {0.75f, "0.75", "0.75"},
                                         {2.0f, "2.0", "2.0"}}) {
    SCOPED_TRACE(c.reply);
    Config config;
    config.voiceSpeed = c.speed;
    auto reply = config_to_text(config);
    EXPECT_NE(reply.find("\"voiceSpeed\":" + c.reply + ","), std::string::npos) << reply;
    auto file = json::dump(config_to_value(config));
    // Sorted keys put `voiceSpeed` after `voiceEnabled` and `voiceId`, at the very end, hence the
    // closing brace here and the comma in the reply.
    EXPECT_NE(file.find("\"voiceSpeed\":" + c.file + "}"), std::string::npos) << file;
    for (const auto& text : {reply, file}) {
      auto back = config_from_text(text);
      ASSERT_TRUE(back);
      // Both texts must give back the identical float, so the comparison is exact, without a
      // tolerance.
      EXPECT_EQ(back->voiceSpeed, c.speed);
    }
  }
}

TEST(ConfigRecord, TheReplyKeepsTheDeclaredOrderAndTheFileValueSortsKeys) {
  Config c;
  c.imagegenHfKey = "h";
  c.aiName = "a";
  // The keys are given with "z" first to show that the declared order holds for the record's own
  // members only: inside `modelTiers` the reply has them sorted too.
  c.modelTiers = Json{{"z", 1}, {"b", 2}};
  auto reply = config_to_text(c);
  EXPECT_TRUE(reply.starts_with(R"({"aiName":"a","voiceEnabled":false,)")) << reply;
  EXPECT_TRUE(reply.ends_with(R"("language":"","modelTiers":{"b":2,"z":1},"imagegenHfKey":"h"})")) << reply;
  auto file = json::dump(config_to_value(c));
  // `aiName` comes first in either order, so it is the second key that tells the two apart:
  // `voiceEnabled` by declaration, `audioInputVolume` by sorting.
  EXPECT_TRUE(file.starts_with(R"({"aiName":"a","audioInputVolume":100,)")) << file;
}

}  // namespace
}  // namespace korv::test
