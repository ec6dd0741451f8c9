#include "voice/capture.hpp"

#include <cmath>

#include "voice_test_support.hpp"

namespace korv::test {
namespace {

using namespace korv::voice;
using namespace std::chrono_literals;

struct Handed {
  std::size_t samples;
  unsigned rate;
  bool final;
  float first;
};

// Feeds the detector 100 ms blocks of a constant level under a driven clock.
class DetectorTest : public VoiceTest {
 protected:
  explicit DetectorTest(unsigned channels = 1, unsigned rate = 16000) : channels_(channels), rate_(rate) {
    is_listening_->set(true);
    detector_ = std::make_unique<UtteranceDetector>(
        channels, rate, is_listening_, is_awake_,
        [this](std::vector<float> samples, unsigned r, bool final) {
          handed_.push_back({samples.size(), r, final, samples.empty() ? 0.0f : samples.front()});
          return accept_;
        },
        now_);
  }
  // `seconds` of blocks at `level` (the value of every sample).
  void feed(double seconds, float level) {
    const auto blocks = static_cast<int>(std::lround(seconds * 10));
    std::vector<float> block(rate_ / 10 * channels_, level);
    for (int i = 0; i < blocks; ++i) {
      now_ += 100ms;
      detector_->on_block(block, now_);
    }
  }
  void awake() {
    is_awake_->set(true);
    flags().is_awake = true;
  }

  unsigned channels_, rate_;
  SteadyClock::time_point now_ = SteadyClock::now();
  SharedFlag is_listening_ = std::make_shared<Shared<bool>>(false);
  SharedFlag is_awake_ = std::make_shared<Shared<bool>>(false);
  std::vector<Handed> handed_;
  bool accept_ = true;
  std::unique_ptr<UtteranceDetector> detector_;
};

TEST_F(DetectorTest, AsleepSpeechHandsOverTheNewestSecondsAtMostEveryOneAndAHalf) {
  feed(0.9, 0.3);
  EXPECT_TRUE(handed_.empty());  // under a second: no analysis however loud
  feed(0.2, 0.3);
  ASSERT_EQ(handed_.size(), 1u);
  EXPECT_FALSE(handed_[0].final);
  // While that transcription runs, later hand-overs are dropped.
  feed(4.0, 0.3);
  EXPECT_EQ(handed_.size(), 1u);
  EXPECT_TRUE(flags().transcribe_in_flight);
  flags().transcribe_in_flight = false;
  feed(2.0, 0.3);
  ASSERT_EQ(handed_.size(), 2u);
  EXPECT_GE(handed_[1].samples, 16000u * 3);
  EXPECT_LE(handed_[1].samples, 16000u * 35 / 10);
}

TEST_F(DetectorTest, AwakeUtteranceEndsAfterSilenceWithTheWholeBuffer) {
  awake();
  feed(2.0, 0.0);
  feed(0.5, 0.3);
  EXPECT_TRUE(detector_->in_speech());
  feed(0.5, 0.0);
  EXPECT_TRUE(handed_.empty());
  feed(0.6, 0.0);
  ASSERT_EQ(handed_.size(), 1u);
  EXPECT_TRUE(handed_[0].final);
  EXPECT_FALSE(detector_->in_speech());
  EXPECT_GT(handed_[0].samples, 16000u * 3);  // the seconds before the utterance too
}

TEST_F(DetectorTest, PushToTalkWaitsTwoAndAHalfSeconds) {
  flags().is_ptt_mode = true;
  feed(1.0, 0.0);
  feed(0.5, 0.3);
  feed(2.0, 0.0);
  EXPECT_TRUE(handed_.empty());
  feed(0.6, 0.0);
  ASSERT_EQ(handed_.size(), 1u);
  EXPECT_TRUE(handed_[0].final);
}

TEST_F(DetectorTest, SpeechOutputDrainsAndFlagsClearTheBuffer) {
  feed(0.5, 0.01);
  flags().is_speaking = true;
  feed(2.0, 0.3);
  EXPECT_EQ(detector_->buffered(), 0u);
  EXPECT_TRUE(handed_.empty());
  flags().is_speaking = false;
  feed(0.5, 0.01);
  flags().clear_audio_buffer = true;
  feed(0.1, 0.01);
  EXPECT_EQ(detector_->buffered(), 0u);
  EXPECT_FALSE(flags().clear_audio_buffer);
  feed(0.5, 0.01);
  flags().drain_after_wake = true;
  feed(0.1, 0.01);
  EXPECT_EQ(detector_->buffered(), 1600u);  // emptied, then this block appended
  is_listening_->set(false);
  feed(1.0, 0.01);
  EXPECT_EQ(detector_->buffered(), 1600u);
}

TEST_F(DetectorTest, NoiseFloorFollowsAQuietRoomAndAFailedStartFreesTheSlot) {
  feed(60.0, 0.01);
  EXPECT_NEAR(detector_->noise_floor(), 0.01f, 0.002f);
  EXPECT_TRUE(handed_.empty());  // 0.01 stays under the 0.02 floor of the threshold
  accept_ = false;
  feed(1.0, 0.3);
  EXPECT_FALSE(handed_.empty());
  EXPECT_FALSE(flags().transcribe_in_flight);
}

TEST(DetectorGain, HandOverGain) {
  EXPECT_FLOAT_EQ(handover_gain(0.006f), 8.0f);
  EXPECT_FLOAT_EQ(handover_gain(0.05f), 1.2f);
  EXPECT_FLOAT_EQ(handover_gain(0.06f), 1.0f);
  EXPECT_FLOAT_EQ(handover_gain(0.0f), 8.0f);
}

class StereoDetectorTest : public DetectorTest {
 protected:
  StereoDetectorTest() : DetectorTest(2, 48000) {}
};

TEST_F(StereoDetectorTest, StereoIsMixedToOneSamplePerFrame) {
  std::vector<float> block = {0.2f, 0.4f, 0.2f, 0.4f, 1.0f};  // a last, incomplete frame counts too
  detector_->on_block(block, now_);
  EXPECT_EQ(detector_->buffered(), 3u);
  feed(1.5, 0.3);
  ASSERT_FALSE(handed_.empty());
  EXPECT_EQ(handed_[0].rate, 48000u);
  EXPECT_FLOAT_EQ(handed_[0].first, 0.3f);  // the mean, unchanged: loud enough for no gain
}

}  // namespace
}  // namespace korv::test
