#include "audio_fixture.hpp"
#include "platform/crypto.hpp"
#include "support/e2e_app.hpp"
#include "support/ggml_test_model.hpp"
#include "voice_test_support.hpp"
#include "support/test_paths.hpp"

namespace korv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The voice commands through the real IPC of the real program, in one
// launch: the audio library's default devices, the model folder and the
// speech stand-in are the program's own for this test.
TEST(E2eVoice, RecognitionSpeechAndDictationThroughTheProgram) {
  if (!fs::exists(E2eApp::default_program())) GTEST_SKIP() << "korvane_e2e is not built";
  TempDir home("korv-e2e-voice");
  TempDir resources("korv-e2e-res");
  TempDir media("korv-e2e-media");
  const fs::path models = home.path() / "share" / "Quibmoor" / "models";
  const fs::path played = home.path() / "played.raw";
  const fs::path fixture = speech_mp3(media.path(), "Welcome back. Here is your guide.");
  fs::create_directories(resources.path() / "bundled-python");
  fs::copy_file(fs::path(KORV_TEST_SUPPORT_DIR) / "tts_stand_in" / "python3", resources.path() / "bundled-python" / "python3");
  write_file(resources.path() / "voice-services.json", R"({"modelHubUrl":"http://127.0.0.1:9/hub"})");
  write_file(home.path() / ".korv" / "config.json", R"({"voiceEnabled":true,"audioOutputVolume":50})");
  // The program's default devices: playback into a file, capture from silence.
  const fs::path silence = media.path() / "silence.raw";
  write_file(silence, std::string(48000 * 2 * 4 * 2, '\0'));
  { AlsaHome devices(home.path(), {.played = played, .infile = silence}); }

  E2eApp app({.home = home.path(),
              .env = {{"XDG_DATA_HOME", (home.path() / "share").string()},
                      {"KORV_TTS_FIXTURE", fixture.string()},
                      {"KORV_TTS_RECORD", (home.path() / "tts-calls.txt").string()},
                      {"KORV_BRIDGE_PORT", "9"}},
              .resource_dir = resources.path()});
  ASSERT_TRUE(app.started()) << app.started().error();
  for (const char* e : {"voice-state", "speaking-started", "speaking-ended", "tts-setup-error"})
    ASSERT_TRUE(app.listen_events(e));

  auto start = [&] { return app.invoke("start_voice_recognition", {{"wakeWord", "Robin"}}, 60s); };
  auto no_recognizer = [&] {
    // set_voice_awake says nothing when there is no recognizer.
    auto before = app.events("voice-state")->size();
    EXPECT_TRUE(app.invoke("set_voice_awake", {{"awake", true}}));
    EXPECT_EQ(app.events("voice-state")->size(), before);
  };

  // No model and no network.
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to start voice: No Whisper model available — download failed and no fallback on disk");
  no_recognizer();
  // A damaged model.
  write_file(models / "ggml-small.en.bin", "not a model at all");
  r = start();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to start voice: Failed to load Whisper model: ")) << r.error();
  no_recognizer();
  // A generated model and the file device: listening, asleep.
  write_ggml_test_model(models / "ggml-small.en.bin");
  r = start();
  ASSERT_TRUE(r) << r.error();
  auto states = app.wait_events("voice-state", 1);
  ASSERT_TRUE(states);
  EXPECT_EQ(states->back(), "sleeping");
  EXPECT_TRUE(app.invoke("set_voice_awake", {{"awake", true}}));
  EXPECT_EQ(app.wait_events("voice-state", 2)->back(), "listening");
  EXPECT_TRUE(app.invoke("stop_voice_recognition"));

  // Speaking: the events, and the samples at the set volume (the preview
  // plays at the player's own full volume).
  ASSERT_TRUE(app.invoke("speak_guide", {{"text", "Here is your guide."}}));
  ASSERT_TRUE(app.wait_events("speaking-ended", 1, 20s));
  EXPECT_EQ(app.events("speaking-ended")->back(), "done");
  EXPECT_EQ(app.events("speaking-started")->size(), 1u);
  auto loudness = [&] {
    double sum = 0;
    for (short s : read_samples(played)) sum += std::abs(static_cast<int>(s));
    return sum;
  };
  const double at_half = loudness();
  fs::remove(played);
  EXPECT_EQ(app.invoke("preview_voice", {{"voiceId", "en-US-AriaNeural"}, {"text", "Preview"}}, 60s), Json("Preview played"));
  const double at_full = loudness();
  ASSERT_GT(at_full, 0);
  EXPECT_NEAR(at_half / at_full, 0.5, 0.01);

  ASSERT_TRUE(app.invoke("speak_greeting", {{"text", "Good morning"}}));
  ASSERT_TRUE(app.wait_events("speaking-ended", 2, 20s));
  EXPECT_EQ(app.events("speaking-started")->size(), 2u);
  EXPECT_TRUE(app.events("tts-setup-error")->empty());

  // The support desk's dictation runs whisper.cpp on the clip: the generated
  // model's answer is empty, which the desk reports as no usable speech.
  const std::string pcm = speech_pcm16k(media.path(), "Please read my invoices");
  auto text = app.invoke("support_desk_transcribe", {{"pcmBase64", crypto::base64_encode(pcm)}}, 60s);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "No usable speech was recognized");
}

}  // namespace
}  // namespace korv::test
