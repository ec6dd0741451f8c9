#include "audio_fixture.hpp"
#include "support/dispatch_call.hpp"
#include "support/ggml_test_model.hpp"
#include "voice/model_files.hpp"
#include "voice/voice_services.hpp"
#include "voice_test_support.hpp"

namespace korv::test {
namespace {

using namespace korv::voice;

class VoiceCommandsTest : public VoiceTest {
 protected:
  VoiceIpc ipc_{app_};
};

// Loading a model, transcribing, playing a preview and stopping a player
// (which waits for it to end) take time: those calls never hold the
// window's thread. Their bodies are not run here.
TEST_F(VoiceCommandsTest, CallsThatWaitLeaveTheWindowsThread) {
  for (const char* command : {"start_voice_recognition", "transcribe_remote_dictation", "preview_voice", "stop_speaking"})
    EXPECT_FALSE(test::answered_on_the_calling_thread(ipc_.table(), app_, command)) << command;
  EXPECT_TRUE(test::answered_on_the_calling_thread(ipc_.table(), app_, "set_ptt_mode", {{"enabled", false}}));
}

// The dictation's arguments reach the body under their names and in their
// places: a recording too long is refused before any business is looked up.
TEST_F(VoiceCommandsTest, DictationTakesTheBusinessTheBindingAndTheRecording) {
  EXPECT_EQ(ipc_.call("transcribe_remote_dictation",
                      {{"businessId", "b1"}, {"expectedBinding", "x"}, {"pcmBase64", std::string(853'337, 'A')}}),
            "ERR:Dictation recording is too long");
  EXPECT_EQ(ipc_.call("transcribe_remote_dictation",
                      {{"businessId", "b1"}, {"expectedBinding", "x"}, {"pcmBase64", std::string(4264, 'A') + "AAA="}}),
            "ERR:Business connection changed; record your message again");
  EXPECT_EQ(ipc_.call("transcribe_remote_dictation", {{"businessId", "b1"}, {"pcmBase64", "AAA="}}),
            "ERR:invalid args `expectedBinding` for command `transcribe_remote_dictation`: command "
            "transcribe_remote_dictation missing required key expectedBinding");
}

TEST_F(VoiceCommandsTest, SteeringWithoutARecognizer) {
  EXPECT_EQ(ipc_.call("set_voice_awake", {{"awake", true}}), "null");
  EXPECT_TRUE(app_.events().empty());
  EXPECT_EQ(ipc_.call("stop_voice_recognition"), "null");
  EXPECT_EQ(ipc_.call("set_ptt_mode", {{"enabled", true}}), "null");
  EXPECT_TRUE(flags().is_ptt_mode);
  EXPECT_EQ(ipc_.call("set_ptt_mode", {{"enabled", false}}), "null");
  EXPECT_EQ(app_.payloads("voice-state"), (std::vector<std::string>{R"("listening")", R"("sleeping")"}));

  // A recognizer in the state is steered; stopping only ends its listening.
  auto recognizer = std::make_unique<VoiceRecognizer>(app_, "Robin");
  recognizer->is_listening->set(true);
  auto listening = recognizer->is_listening;
  auto activity_before = recognizer->last_activity->get();
  ipc_.state().recognizer = std::move(recognizer);
  EXPECT_EQ(ipc_.call("set_voice_awake", {{"awake", true}}), "null");
  EXPECT_TRUE(flags().is_awake);
  EXPECT_GE(ipc_.state().recognizer->last_activity->get(), activity_before);
  EXPECT_EQ(ipc_.call("stop_voice_recognition"), "null");
  EXPECT_FALSE(listening->get());
  EXPECT_FALSE(ipc_.state().recognizer);
  EXPECT_TRUE(flags().is_awake);  // a stop leaves the flags alone
}

TEST_F(VoiceCommandsTest, GuideLengthCountsCharacters) {
  write_config({{"voiceEnabled", false}});
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "é";
  EXPECT_EQ(ipc_.call("speak_guide", {{"text", wide}}), "null");
  EXPECT_EQ(ipc_.call("speak_guide", {{"text", wide + "e"}}), "ERR:Guide introduction is too long");
}

TEST_F(VoiceCommandsTest, StartWithoutAModelAndWithoutANetworkFails) {
  ::setenv("XDG_DATA_HOME", (home_.path() / "share").c_str(), 1);
  VoiceServices offline;
  offline.model_hub_url = "http://127.0.0.1:9/hub";
  voice::testing::set_voice_services(offline);
  EXPECT_EQ(ipc_.call("start_voice_recognition", {{"wakeWord", "Robin"}}),
            "ERR:Failed to start voice: No Whisper model available — download failed and no fallback on disk");
  EXPECT_FALSE(ipc_.state().recognizer);
  EXPECT_FALSE(flags().is_awake);
  // The folder was made on the way.
  EXPECT_TRUE(std::filesystem::is_directory(home_.path() / "share" / "Quibmoor" / "models"));
  voice::testing::set_voice_services(std::nullopt);
  ::unsetenv("XDG_DATA_HOME");
}

TEST_F(VoiceCommandsTest, StartWithoutAMicrophoneFails) {
  ::setenv("XDG_DATA_HOME", (home_.path() / "share").c_str(), 1);
  write_ggml_test_model(get_model_path());
  {
    AlsaHome devices(home_.path(), {.missing_card = true});
    EXPECT_EQ(ipc_.call("start_voice_recognition", {{"wakeWord", "Robin"}, {"skipWake", true}}),
              "ERR:Failed to start voice: No input device available");
  }
  EXPECT_FALSE(ipc_.state().recognizer);
  EXPECT_FALSE(flags().is_awake);
  EXPECT_TRUE(app_.events().empty());
  ::unsetenv("XDG_DATA_HOME");
}

TEST_F(VoiceCommandsTest, StartAndRestartOnTheFileDevice) {
  ::setenv("XDG_DATA_HOME", (home_.path() / "share").c_str(), 1);
  write_ggml_test_model(get_model_path());
  TempDir media;
  write_file(media / "silence.raw", std::string(64000, '\0'));
  AlsaHome devices(home_.path(), {.infile = media / "silence.raw"});
  EXPECT_EQ(ipc_.call("start_voice_recognition", {{"wakeWord", "Robin"}, {"skipWake", true}}), "null");
  ASSERT_TRUE(ipc_.state().recognizer);
  EXPECT_TRUE(flags().is_awake);
  EXPECT_TRUE(ipc_.state().recognizer->is_awake->get());
  auto first_listening = ipc_.state().recognizer->is_listening;
  EXPECT_EQ(ipc_.call("start_voice_recognition", {{"wakeWord", "Robin"}}), "null");
  EXPECT_FALSE(first_listening->get());  // the first one stopped
  EXPECT_FALSE(flags().is_awake);
  EXPECT_EQ(app_.payloads("voice-state"), (std::vector<std::string>{R"("listening")", R"("sleeping")"}));
  EXPECT_EQ(ipc_.call("stop_voice_recognition"), "null");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace korv::test
