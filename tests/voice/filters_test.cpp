/*
 * Checks the voice text filters against tables of input and expected result, then the settings and
 * the user's name as read from the data folder. The tables put near misses beside hits, so they
 * show where each filter draws its line. The later tests write config.json or user-profile.md and
 * call the getters straight afterwards, so a getter has to see the newest file content each time.
 * Checking at the store door, the working folder and the home folder are changed along the way and
 * have to be put back for the tests that follow.
 */
#include "voice/transcript_filters.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "core/store_door.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "voice_test_support.hpp"

namespace korv::test {
namespace {

using namespace korv::voice;

TEST(TranscriptFilters, CleanTranscript) {
  // Only the ends are trimmed after a bracket is taken out, so "Hello [music] there" keeps two
  // spaces. Fillers are compared with their punctuation: "thank you for watching" goes, and with a
  // full stop it stays. "hello" three times is dropped whatever its case, twice it is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"[BLANK_AUDIO]", ""},
      {"Hello [music] there", "Hello  there"},
      {"(laughs) yes please", "yes please"},
      {"(speaking in foreign language) yes", "(speaking in foreign language) yes"},  // a 30-byte span stays
      {"(Mr. Smith) said", "(Mr. Smith) said"},
      {"Bye bye", ""},
      {"BYE BYE", ""},
      {"Thank you.", "Thank you."},
      {"Thank you for watching.", "Thank you for watching."},
      {"thank you for watching", ""},
      {"ok", ""},
      {"hello hello Hello", ""},
      {"hello hello", "hello hello"},
      {"[a][b] open the door [", "open the door ["},
      {"  [ Silence ]  turn on lights ", "turn on lights"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_transcript(in), out) << in;
}

TEST(TranscriptFilters, AffirmationsAndDismissals) {
  const std::pair<const char*, bool> affirmations[] = {
      {"  Yes!  ", true},        {"  OK.  ", true},       {"yes I think so", true}, {"yes yes yes yes yes yes", false},
      {"do items", true},        {"nope", false},         {"", false},              {"...", false},
      {"Of course.", true},      {"sure thing", true},    {"no", false},            {"Let's do it!", true},
  };
  for (const auto& [text, expected] : affirmations) EXPECT_EQ(is_affirmation(text), expected) << text;

  // Whole words count: "nobody" begins with "no" but is no refusal. "never mind" is also found
  // behind other words.
  const std::pair<const char*, bool> negatives[] = {
      {"No thanks", true},       {"Sorry, wrong person", true}, {"I said never mind", true}, {"nobody", false},
      {"", false},               {"  nah.", true},              {"Go to sleep", true},       {"yes", false},
  };
  for (const auto& [text, expected] : negatives) EXPECT_EQ(is_negative_response(text), expected) << text;
}

TEST(TranscriptFilters, CommandAfterTheName) {
  // Punctuation between the name and the command is skipped. A name with nothing after it gives
  // nullopt, just as a text without the name does, and not an empty command.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Hey Quib, open my tasks", "open my tasks"},
      {"quib... what time is it", "what time is it"},
      {"hey quib", std::nullopt},
      {"tell Quib", std::nullopt},
      {"ÄÖÜ Quib, Öffne", "Öffne"},  // positions map back over multi-byte letters
      {"nothing here", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(extract_voice_command(text, "Quib"), expected) << text;
}

TEST(TranscriptFilters, WakeAddress) {
  // A name misheard by one letter still counts (quip for quib), a longer word that begins with it
  // does not (quibble). With an empty wake name "hiya" still passes, so a greeting needs no name
  // to compare with.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"quip are you awake", "quib", true},
      {"hello there", "quib", true},
      {"are you there", "quib", true},
      {"what a lovely day today it is now", "quib", false},
      {"quibble", "quib", false},
      {"yo", "quib", true},
      {"what is this", "quib", false},
      {"hiya", "", true},
      {"good morning", "", false},
      {"excuse me", "", true},
      {"", "quib", false},
  };
  for (const auto& [text, wake, expected] : cases) EXPECT_EQ(looks_like_wake_address(text, wake), expected) << text;
}

class VoiceConfigTest : public VoiceTest {};

TEST_F(VoiceConfigTest, NamesAndSwitchFromTheDataFolder) {
  EXPECT_EQ(get_configured_ai_name(), "Quib");
  EXPECT_TRUE(is_voice_enabled());
  EXPECT_EQ(get_user_name(), std::nullopt);

  // Values of no use count as unset: an empty name gives the default, and "no" is a string, not a
  // boolean, so the voice stays on.
  write_config({{"aiName", ""}, {"voiceEnabled", "no"}});
  EXPECT_EQ(get_configured_ai_name(), "Quib");
  EXPECT_TRUE(is_voice_enabled());
  write_config({{"aiName", " Robin "}, {"voiceEnabled", false}});
  EXPECT_EQ(get_configured_ai_name(), " Robin ");
  EXPECT_FALSE(is_voice_enabled());
  write_data_file("config.json", "{not json");
  EXPECT_EQ(get_configured_ai_name(), "Quib");

  // The first name line is empty, so the search goes on to the next one. Indentation and the
  // carriage return are dropped, and of "Ada Lovelace" the first word is kept.
  write_data_file("user-profile.md", "# Me\r\n**Name:**\r\n  **Name:** Ada Lovelace\r\n");
  EXPECT_EQ(get_user_name(), "Ada");
}

// The user's name on the transcription's way comes from the profile, a
// business file: its door judges a call that reads it.
TEST_F(VoiceConfigTest, TheUserNameIsReadThroughTheBusinessFilesDoor) {
  write_data_file("user-profile.md", "**Name:** Ada Lovelace\n");
  store_door::set_checking_for_tests(true);
  const Touches voice_only{Store::Config, Store::Voice, true}, with_profile{Store::BusinessFiles, Store::Voice, true};
  // The death test runs its block in a child process, so neither the abort nor the open scope
  // reaches the rest of this test.
  EXPECT_DEATH(
      {
        store_door::CallScope scope("voice_call", voice_only);
        (void)get_user_name();
      },
      "\\[store door\\] voice_call reads business files, which its registration does not name");
  {
    store_door::CallScope scope("voice_call", with_profile);
    EXPECT_EQ(get_user_name(), "Ada");
  }
  // EXPECT checks do not return early, so checking is switched off again even after a failure
  // above.
  store_door::set_checking_for_tests(false);
}

// Without a home folder the voice reads no settings and no name: never those
// of a `.korv` below the working folder (here a shared one, holding another
// user's).
TEST_F(VoiceConfigTest, WithoutAHomeFolderNothingIsReadFromTheWorkingFolder) {
  TempDir shared{"korv-voice-shared"};
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  write_file(shared / ".korv" / "config.json", R"({"aiName": "Theirs", "voiceEnabled": false})");
  write_file(shared / ".korv" / "user-profile.md", "**Name:** Mallory\n");
  ScopedCwd in_share(shared.path());
  write_config({{"aiName", "Robin"}});
  EXPECT_EQ(get_configured_ai_name(), "Robin") << "the home folder's settings are read";
  data::ScopedHomeFolder no_home(std::nullopt);
  // The default differs from both "Robin" at home and "Theirs" in the share, so a read from either
  // folder would show here.
  EXPECT_EQ(get_configured_ai_name(), "Quib");
  EXPECT_TRUE(is_voice_enabled());
  EXPECT_EQ(get_user_name(), std::nullopt);
}

}  // namespace
}  // namespace korv::test
