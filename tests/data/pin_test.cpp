// The PIN lock over "config.json".
#include <gtest/gtest.h>

#include <crypt.h>

#include "core/json.hpp"
#include "data/pin.hpp"
#include "data_fixture.hpp"

namespace korv::test {
namespace {

using data::clear_pin;
using data::has_pin;
using data::set_pin;
using data::verify_pin;

class Pin : public DataTest {
 protected:
  Json file() const { return *json::parse(get("config.json")); }
};

TEST_F(Pin, WithoutAConfigThereIsNoPinAndSettingOneMakesTheFile) {
  EXPECT_FALSE(has_pin());
  EXPECT_EQ(verify_pin("anything"), Result<bool>(true));
  ASSERT_TRUE(set_pin("1234"));
  auto stored = file();
  ASSERT_EQ(stored.size(), 1u);
  const auto& hash = stored["pinHash"].get_ref<const std::string&>();
  EXPECT_TRUE(hash.starts_with("$2b$12$")) << hash;
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_EQ(mode_of(config_file()), 0600u);
}

TEST_F(Pin, ASetPinVerifiesOnlyItselfAndClearingLeavesAnEmptyHash) {
  put("config.json", R"({"activeBusinessId":"biz_1","providerKeys":["openai"],"voiceId":"v"})");
  ASSERT_TRUE(set_pin("2468"));
  const std::string first = file()["pinHash"];
  EXPECT_TRUE(has_pin());
  EXPECT_EQ(verify_pin("2468"), Result<bool>(true));
  EXPECT_EQ(verify_pin("2469"), Result<bool>(false));
  EXPECT_EQ(verify_pin(""), Result<bool>(false));

  ASSERT_TRUE(set_pin("2468"));
  EXPECT_NE(file()["pinHash"], first) << "every hash gets a new salt";

  ASSERT_TRUE(clear_pin());
  auto stored = file();
  EXPECT_EQ(stored["pinHash"], "");
  EXPECT_EQ(stored["activeBusinessId"], "biz_1");
  EXPECT_EQ(stored["providerKeys"], Json::array({"openai"}));
  EXPECT_EQ(stored["voiceId"], "v");
  EXPECT_FALSE(has_pin());
  EXPECT_EQ(verify_pin("2468"), Result<bool>(true));
}

TEST_F(Pin, AnEmptyPinIsAPinToo) {
  ASSERT_TRUE(set_pin(""));
  EXPECT_TRUE(has_pin());
  EXPECT_EQ(verify_pin(""), Result<bool>(true));
  EXPECT_EQ(verify_pin("0"), Result<bool>(false));
}

// bcrypt reads a C string: a NUL would make the text before it the PIN.
TEST_F(Pin, APinHoldingANulIsRefusedAndNeverMatches) {
  using namespace std::string_literals;
  EXPECT_EQ(set_pin("12\0" "3"s), Status(fail("Hash error: the PIN holds a NUL character")));
  EXPECT_FALSE(has_pin());
  ASSERT_TRUE(set_pin("12"));
  EXPECT_EQ(verify_pin("12\0" "3"s), Result<bool>(false));
  EXPECT_EQ(verify_pin("12\0"s), Result<bool>(false));
  EXPECT_EQ(verify_pin("12"), Result<bool>(true));
}

TEST_F(Pin, AStoredValueThatIsNotBcryptIsNeverCheckedAnotherWay) {
  // libxcrypt would check a DES hash like this one; it must not count.
  crypt_data scratch{};
  const char* made = crypt_r("1234", "ab", &scratch);
  const std::string des = made && made[0] != '*' ? made : "abJnggxhB/yWI";
  struct Case {
    Json stored;
    bool has;
    std::optional<bool> verified;  // nullopt: a verify error
  };
  const std::vector<Case> cases = {
      {"plain text", true, std::nullopt},
      {des, true, std::nullopt},
      {"$2b$12$tooshort", true, std::nullopt},
      {"$2b$99$abcdefghijklmnopqrstuu5tQ4TqfSYbYDAl3OwW8Ql9V8SSaJ6C", true, std::nullopt},
      {42, false, true},
      {Json::array(), false, true},
      {nullptr, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    put("config.json", json::dump(Json{{"pinHash", c.stored}}));
    EXPECT_EQ(has_pin(), c.has);
    auto verified = verify_pin("1234");
    if (c.verified) {
      EXPECT_EQ(verified, Result<bool>(*c.verified));
    } else {
      ASSERT_FALSE(verified);
      EXPECT_TRUE(verified.error().starts_with("Verify error: ")) << verified.error();
    }
  }
}

TEST_F(Pin, ADamagedConfigChangesNothing) {
  const std::string content = R"({"pinHash":"$2b$12$abcdefghijklmnopqrstuu5tQ4TqfSYbYDAl3OwW8Ql9V8SSaJ6C",)";
  put("config.json", content);
  EXPECT_FALSE(has_pin());
  auto set = set_pin("1");
  auto cleared = clear_pin();
  auto verified = verify_pin("1");
  ASSERT_FALSE(set);
  ASSERT_FALSE(cleared);
  ASSERT_FALSE(verified);
  for (const auto& error : {set.error(), cleared.error(), verified.error()}) {
    EXPECT_TRUE(error.starts_with("EOF while parsing")) << error;
  }
  EXPECT_EQ(get("config.json"), content);
  // Unreadable bytes: has_pin says false, and neither writer replaces the file.
  const std::string unreadable = std::string(300, ' ') + "{\"pinHash\":\"\xFF\"}";
  put("config.json", unreadable);
  EXPECT_FALSE(has_pin());
  EXPECT_FALSE(set_pin("1"));
  EXPECT_FALSE(clear_pin());
  EXPECT_EQ(get("config.json"), unreadable);
}

TEST_F(Pin, ATopLevelValueThatIsNotAnObjectIsRefused) {
  put("config.json", "null");
  ASSERT_TRUE(clear_pin());
  EXPECT_EQ(file(), (Json{{"pinHash", ""}}));
  put("config.json", "[1]");
  EXPECT_EQ(clear_pin(), Status(fail("config.json does not hold a JSON object")));
  EXPECT_EQ(get("config.json"), "[1]");
}

}  // namespace
}  // namespace korv::test
