#include "support/child_run.hpp"
#include "support/ggml_test_model.hpp"
#include "voice/dictation.hpp"
#include "voice/model_files.hpp"
#include "voice/speech_model.hpp"
#include "voice_test_support.hpp"

#include <algorithm>
#include <cmath>
#include <future>

namespace korv::test {
namespace {

using namespace korv::voice;

// The real whisper.cpp on a generated model with random weights: the text is
// noise, but loading, the recognition state and decoding are the library's.
class RecognitionTest : public VoiceTest {
 protected:
  // Two threads: the test machine is shared, and spinning workers on busy
  // cores cost far more than they bring.
  RecognitionTest() { voice::testing::set_recognition_threads(2); }
  ~RecognitionTest() override { voice::testing::set_recognition_threads(0); }
  static void SetUpTestSuite() {
    folder_ = new TempDir("korv-ggml");
    write_ggml_test_model(*folder_ / "tiny.bin");
  }
  static void TearDownTestSuite() { delete folder_; }
  static std::filesystem::path model_path() { return *folder_ / "tiny.bin"; }
  static TempDir* folder_;
};
TempDir* RecognitionTest::folder_ = nullptr;

std::vector<float> tone(std::size_t count, unsigned rate) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = 0.3f * std::sin(2 * M_PI * 440.0 * i / rate);
  return out;
}

// A model that says one sentence whatever it hears: the text and the token
// count are what the library decoded and how we read its segments back.
TEST_F(RecognitionTest, AGeneratedModelLoadsAndDecodes) {
  TempDir dir;
  GgmlModelDims dims;
  dims.says = "Send the invoice to Sam, then call the bank at noon.";
  write_ggml_test_model(dir / "says.bin", dims);
  auto model = SpeechModel::load(dir / "says.bin");
  ASSERT_TRUE(model) << model.error();
  for (unsigned rate : {48000u, 16000u}) {
    auto heard = recognize(**model, tone(rate * 2, rate), rate);
    ASSERT_TRUE(heard) << heard.error();
    EXPECT_EQ(heard->text, dims.says) << rate;
    // Its tokens and the end of text.
    EXPECT_EQ(heard->tokens, static_cast<int>(said_tokens(dims.says).size()) + 1) << rate;
  }
  EXPECT_EQ(transcribe_audio_whisper(**model, tone(16000, 16000), 16000), dims.says);
}

// A model whose decoder goes on emitting tokens: decoding noise falls back to
// sampling at higher temperatures, whose random generator lives in the
// recognition state. Each call starts from a state of its own, so the same
// clip gives the same text however often it is heard.
TEST_F(RecognitionTest, TheSameClipGivesTheSameTextOnRepeat) {
  TempDir dir;
  GgmlModelDims dims;
  dims.ends_at_once = false;
  write_ggml_test_model(dir / "talkative.bin", dims);
  auto model = SpeechModel::load(dir / "talkative.bin");
  ASSERT_TRUE(model) << model.error();
  const auto clip = tone(16000, 16000);
  auto first = recognize(**model, clip, 16000);
  ASSERT_TRUE(first) << first.error();
  EXPECT_GT(first->tokens, 0);
  for (int i = 1; i < 4; ++i) {
    auto again = recognize(**model, clip, 16000);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->text, first->text) << "call " << i;
    EXPECT_EQ(again->tokens, first->tokens) << "call " << i;
  }
}

TEST_F(RecognitionTest, DamagedAndMissingModelsFailToLoad) {
  TempDir dir;
  write_file(dir / "damaged.bin", "ggml but not really");
  auto damaged = SpeechModel::load(dir / "damaged.bin");
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().starts_with("Failed to load Whisper model: ")) << damaged.error();
  auto truncated_bytes = read_file(model_path()).substr(0, 100'000);
  write_file(dir / "cut.bin", truncated_bytes);
  EXPECT_FALSE(SpeechModel::load(dir / "cut.bin"));
  EXPECT_FALSE(SpeechModel::load(dir / "missing.bin"));
}

// Dictation hands on the speech library's own reason when its model fails to
// load, and a failed load leaves the slot empty: the next call loads a model
// that works and is heard. In a child: the slot is the process's, filled for
// good by the first load that works.
TEST_F(RecognitionTest, ADictationModelThatFailsToLoadAnswersTheLibrarysText) {
  TempDir dir;
  write_file(dir / "damaged.bin", "ggml but not really");
  GgmlModelDims dims;
  dims.says = "Send the invoice to Sam, then call the bank at noon.";
  write_ggml_test_model(dir / "says.bin", dims);
  std::vector<std::uint8_t> pcm;
  for (float sample : tone(16000, 16000)) {
    const auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>(sample * 32767));
    pcm.push_back(static_cast<std::uint8_t>(value & 0xFF));
    pcm.push_back(static_cast<std::uint8_t>(value >> 8));
  }
  EXPECT_EQ(test::in_child([&] {
              auto damaged = transcribe_remote_pcm(pcm, dir / "damaged.bin");
              auto working = transcribe_remote_pcm(pcm, dir / "says.bin");
              return (damaged ? "heard: " + *damaged : damaged.error()) + " | " +
                     (working ? *working : working.error());
            }),
            "Failed to load Whisper model: whisper_init_with_params_no_state: failed to load model | " + dims.says);
}

TEST_F(RecognitionTest, DictationLimits) {
  auto pcm_of = [](std::size_t bytes, std::int16_t value) {
    std::vector<std::uint8_t> pcm(bytes);
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
      pcm[i] = static_cast<std::uint8_t>(value & 0xFF);
      pcm[i + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    }
    return pcm;
  };
  const std::string bad_length = "Record between 0.1 and 20 seconds of speech";
  const std::string quiet = "No clear speech was captured. Check the microphone and try again.";
  const std::tuple<std::size_t, std::int16_t, std::string> cases[] = {
      {3'199, 3000, bad_length}, {3'201, 3000, bad_length}, {640'002, 3000, bad_length},
      {3'200, 0, quiet},         {640'000, 0, quiet},       {32'000, 20, quiet},
  };
  for (const auto& [bytes, value, error] : cases) {
    auto r = transcribe_remote_pcm(pcm_of(bytes, value), model_path());
    ASSERT_FALSE(r) << bytes;
    EXPECT_EQ(r.error(), error) << bytes;
  }
  // Loud enough: the model is loaded once and runs (its noise may be dropped
  // by the cleaner, which is the one other answer).
  auto r = transcribe_remote_pcm(pcm_of(32'000, 6000), model_path());
  if (!r) {
    EXPECT_EQ(r.error(), "No usable speech was recognized. Try again.");
  }
  // What recognition is handed and what becomes of its text, with a stand-in
  // recognizer: the samples as 16 kHz floats of the little-endian PCM (also
  // just above the quiet level), and the text cleaned or refused.
  const std::string unusable = "No usable speech was recognized. Try again.";
  const struct {
    std::int16_t value;
    Result<std::string> recognized;
    Result<std::string> answer;
  } loud[] = {
      {6000, "  send the invoice to Sam ", "send the invoice to Sam"},
      {-6000, "[BLANK_AUDIO]", fail(unusable)},
      {33, "hello there", "hello there"},  // RMS 0.00101, just above the quiet level
      {0x0102, fail("decoder failed"), fail("decoder failed")},
  };
  for (const auto& c : loud) {
    SCOPED_TRACE(c.value);
    std::vector<float> heard;
    voice::testing::set_transcriber([&](std::span<const float> samples) {
      heard.assign(samples.begin(), samples.end());
      return c.recognized;
    });
    EXPECT_EQ(transcribe_remote_pcm(pcm_of(32'000, c.value), model_path()), c.answer);
    voice::testing::set_transcriber({});
    // One second at 16 kHz, level-normalized: a constant signal of its sign.
    ASSERT_EQ(heard.size(), 16'000u);
    EXPECT_FLOAT_EQ(heard.front(), c.value > 0 ? 1.0f : -1.0f);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), heard.front()), 16'000);
  }
  EXPECT_EQ(transcribe_remote_pcm(pcm_of(32'000, 32), model_path()).error(), quiet);  // RMS 0.00098

  // The command's own limits, before any binding is looked up.
  const std::string too_long(853'337, 'A');
  EXPECT_EQ(transcribe_remote_dictation("b1", "x", too_long).error(), "Dictation recording is too long");
  EXPECT_EQ(transcribe_remote_dictation("b1", "x", "AAA=\n").error(), "Invalid dictation audio");
  EXPECT_EQ(transcribe_remote_dictation("b1", "x", "AAA").error(), "Invalid dictation audio");
  EXPECT_EQ(transcribe_remote_dictation("b1", "x", std::string(4264, 'A')).error(), bad_length);  // 3198 bytes
  // A business without a saved connection has no binding: refused.
  EXPECT_EQ(transcribe_remote_dictation("b1", "x", std::string(4264, 'A') + "AAA=").error(),
            "Business connection changed; record your message again");
}

TEST_F(RecognitionTest, OneDictationAtATime) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  voice::testing::set_transcriber([&, released](std::span<const float>) -> Result<std::string> {
    entered.set_value();
    released.wait();
    return std::string("send the invoice to Sam");
  });
  std::vector<std::uint8_t> loud(32'000);
  for (std::size_t i = 0; i < loud.size(); i += 2) loud[i + 1] = 0x20;
  auto first = std::async(std::launch::async, [&] { return transcribe_remote_pcm(loud, model_path()); });
  entered.get_future().wait();
  EXPECT_EQ(transcribe_remote_pcm(loud, model_path()).error(), "Dictation is still processing on this device");
  release.set_value();
  EXPECT_EQ(first.get(), "send the invoice to Sam");
  voice::testing::set_transcriber({});
}

}  // namespace
}  // namespace korv::test
