/*
 * Feeds scripted texts to run_transcription and follows the listener through its states: asleep,
 * waiting for a confirmation, awake and push-to-talk. A text heard asleep may wake the listener or
 * make it ask whether it was called. A text heard awake is filtered for noise, repeats and echo
 * before it becomes a command. auto_sleep_tick leads back to sleep once a deadline or the idle
 * time has passed. Awakeness is held twice, in flags() and in the shared is_awake_, so a test that
 * sets it by hand has to set both.
 */
#include "voice/speech_model.hpp"
#include "voice/transcription.hpp"

#include "voice_test_support.hpp"

namespace korv::test {
namespace {

using namespace korv::voice;
using namespace std::chrono_literals;

// The listening states on a scripted transcriber: each hand-over is
// "recognised" as the next scripted text.
class ListeningStatesTest : public VoiceTest {
 protected:
  ListeningStatesTest() {
    // The slot must hold a model, or a hand-over ends without any event, as the last step of the
    // failure test shows. The scripted transcriber then ignores the audio.
    slot_->model = SpeechModel::placeholder();
    voice::testing::set_transcriber([this](std::span<const float>) -> Result<std::string> { return next_; });
  }
  // The transcriber captures this fixture, so it has to be removed before the fixture is gone.
  ~ListeningStatesTest() override { voice::testing::set_transcriber({}); }

  // The events of one hand-over, as "name payload".
  std::vector<std::string> hear(std::string text, bool final = true) {
    next_ = std::move(text);
    app_.clear_events();
    // Set here as if a hand-over were under way. run_transcription has to clear it on every way
    // out, and since the check below sits in this helper, the skipped and failed hand-overs are
    // covered too.
    flags().transcribe_in_flight = true;
    // One second of sound: 16000 samples at 16000 per second.
    run_transcription(TranscriptionJob{app_, wake_word_, slot_, is_awake_, last_activity_,
                                       std::vector<float>(16000, 0.1f), 16000, final});
    EXPECT_FALSE(flags().transcribe_in_flight);
    std::vector<std::string> out;
    for (const auto& e : app_.events()) out.push_back(e.name + " " + e.payload);
    return out;
  }
  std::vector<std::string> spoken_texts() {
    std::vector<std::string> out;
    for (const auto& s : speaker_.spoken()) out.push_back(s.text);
    return out;
  }

  std::string wake_word_ = "Hey Robin";
  std::string next_;
  std::shared_ptr<ModelSlot> slot_ = std::make_shared<ModelSlot>();
  // The second copy of the awake state, next to flags().is_awake.
  SharedFlag is_awake_ = std::make_shared<Shared<bool>>(false);
  SharedInstant last_activity_ = std::make_shared<Shared<SteadyClock::time_point>>(SteadyClock::now());
};

TEST_F(ListeningStatesTest, WakeWordWakesAndHandsTheCommandOn) {
  write_config({{"aiName", "Robin"}});
  // The wake events come first and the command's own events after them. The command is passed on
  // without the name, so its message shows "open calendar", while the transcript keeps the full
  // text.
  EXPECT_EQ(hear("ROBIN, open calendar"),
            (std::vector<std::string>{R"(wake-word-detected "ROBIN, open calendar")", R"(voice-transcript "ROBIN, open calendar")",
                                      R"(voice-state "listening")", R"(voice-state "searching")",
                                      R"(voice-chat-message {"aiResponse":"Opening Schedules for you.","userMessage":"open calendar"})",
                                      R"(kv-navigate {"view":"calendar"})", R"(voice-state "listening")"}));
  EXPECT_TRUE(flags().is_awake);
  EXPECT_TRUE(is_awake_->get());
  EXPECT_TRUE(flags().drain_after_wake);
}

TEST_F(ListeningStatesTest, WakeWordAloneAnswersImListening) {
  // No name is written to the settings here, yet "hey robin" wakes, so waking goes by wake_word_.
  // With nothing after the name, a spoken reply takes the place of a command.
  EXPECT_EQ(hear("hey robin"), (std::vector<std::string>{
                                   R"(wake-word-detected "hey robin")", R"(voice-transcript "hey robin")",
                                   R"(voice-state "listening")",
                                   R"(voice-chat-message {"aiResponse":"I'm listening.","userMessage":"hey robin"})"}));
  EXPECT_EQ(spoken_texts(), std::vector<std::string>{"I'm listening."});
}

TEST_F(ListeningStatesTest, PossibleAddressAsksAndTheAnswerDecides) {
  write_data_file("user-profile.md", "**Name:** Ada Lovelace\n");
  // There is no wake-word-detected event: a greeting without the name only leads to the question,
  // and the listener is not awake yet.
  EXPECT_EQ(hear("hello there"),
            (std::vector<std::string>{R"(voice-transcript "hello there")", R"(voice-state "listening")",
                                      R"(voice-chat-message {"aiResponse":"Did you call me, Ada?","userMessage":"hello there"})"}));
  EXPECT_TRUE(flags().wake_pending_confirm);
  // A lower bound, because some time has passed since the deadline was set. More than 14 seconds
  // must be left for the answer.
  EXPECT_GT(flags().wake_confirm_deadline_ms.load(), epoch_ms() + 14'000);
  EXPECT_TRUE(hear("never mind", false).empty());  // incremental: still pending
  EXPECT_TRUE(flags().wake_pending_confirm);
  EXPECT_EQ(hear("No thanks"), std::vector<std::string>{R"(voice-state "sleeping")"});
  EXPECT_FALSE(flags().wake_pending_confirm);
  EXPECT_FALSE(flags().is_awake);

  // A one-word answer wakes and answers; two words that are no affirmation are a command.
  hear("hello there");
  auto events = hear("Yes!");
  EXPECT_EQ(events.front(), R"(wake-word-detected "Yes!")");
  EXPECT_EQ(events.back(), R"(voice-chat-message {"aiResponse":"I'm listening.","userMessage":""})");
  EXPECT_TRUE(flags().is_awake);

  // Back to sleep by hand, in both places, so that the next greeting is heard asleep again.
  flags().is_awake = false;
  is_awake_->set(false);
  hear("hello there");
  events = hear("open calendar");
  EXPECT_EQ(events.back(), R"(voice-state "listening")");
  EXPECT_NE(std::find(events.begin(), events.end(), R"(kv-navigate {"view":"calendar"})"), events.end());
}

TEST_F(ListeningStatesTest, AnAnswerAfterTheDeadlineIsAnOrdinaryTranscript) {
  hear("hello there");
  // Moves the deadline into the past instead of waiting for it. The text that follows holds no
  // wake word and no greeting, so heard as an ordinary transcript it sends no event.
  flags().wake_confirm_deadline_ms = epoch_ms() - 1;
  EXPECT_TRUE(hear("what is this").empty());
  EXPECT_FALSE(flags().wake_pending_confirm);
  EXPECT_FALSE(flags().is_awake);
}

TEST_F(ListeningStatesTest, AwakeFiltersLowContentRepeatsAndEcho) {
  flags().is_awake = true;
  is_awake_->set(true);
  EXPECT_TRUE(hear("ok!").empty());   // too short for the cleaner
  auto first = hear("open calendar");
  EXPECT_EQ(first.front(), R"(voice-transcript "open calendar")");
  // The comparison ignores case and the number of spaces. A repeat still shows its transcript, but
  // the calendar is not opened a second time.
  EXPECT_EQ(hear("Open   calendar"), std::vector<std::string>{R"(voice-transcript "Open   calendar")"});  // a repeat
  EXPECT_TRUE(hear("open calendar", false).empty());  // incremental hand-overs do nothing awake

  // Our own last words heard back: contained either way, or at least 70 % of
  // the heard words among the spoken ones (never more words than spoken).
  const struct {
    const char* spoken;
    const char* heard;
    bool echo;
  } cases[] = {
      {"the weather is sunny today.", "the weather is sunny", true},  // contained
      {"alpha beta", "Alpha beta gamma", true},                       // contains what was spoken
      {"alpha beta gamma delta", "delta gamma beta", true},           // every word, in another order
      {"one two three four five six seven eight nine ten eleven",
       "seven six five four three two one apple pear plum", true},   // 7 of 10 words
      {"one two three four five six seven eight nine ten eleven",
       "six five four three two one apple pear plum fig", false},    // 6 of 10
      {"alpha beta gamma", "alpha beta delta", false},                // 2 of 3
      {"alpha beta gamma", "gamma beta alpha delta", false},          // more words heard than spoken
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heard);
    // A transcript that went through started a request, which mutes the
    // microphone for a moment: each case hears with it open.
    flags().post_speech_quiet_until = 0;
    // Set by hand as the last spoken text, since nothing is really played here.
    flags().set_last_tts_text(c.spoken);
    // An echo sends no event at all, not even the transcript that a repeat still shows.
    EXPECT_EQ(hear(c.heard).empty(), c.echo);
  }
}

TEST_F(ListeningStatesTest, PushToTalkTakesTheNextTranscriptOnly) {
  // The listener is asleep, and still the text goes out under an event of its own without a wake
  // word. The flag clears itself, so the same words are ignored the second time.
  flags().is_ptt_mode = true;
  EXPECT_EQ(hear("buy more milk"), (std::vector<std::string>{R"(voice-ptt-transcript "buy more milk")",
                                                             R"(voice-state "sleeping")"}));
  EXPECT_FALSE(flags().is_ptt_mode);
  EXPECT_TRUE(hear("buy more milk").empty());
}

TEST_F(ListeningStatesTest, QuietWindowsSpeechAndFailuresSkipTheWork) {
  // "hey robin" would wake the listener, as shown above, so an empty list means that the work was
  // skipped. Each obstacle is lifted before the next is set up, so it is tested alone.
  flags().post_speech_quiet_until = epoch_ms() + 10'000;
  EXPECT_TRUE(hear("hey robin").empty());
  flags().post_speech_quiet_until = 0;
  flags().is_speaking = true;
  EXPECT_TRUE(hear("hey robin").empty());
  flags().is_speaking = false;
  voice::testing::set_transcriber([](std::span<const float>) -> Result<std::string> { return fail("decoder broke"); });
  EXPECT_TRUE(hear("hey robin").empty());
  slot_->model.reset();
  EXPECT_TRUE(hear("hey robin").empty());
  EXPECT_FALSE(flags().is_awake);
}

TEST_F(ListeningStatesTest, AutoSleepEndsConfirmationsAndIdleAwakeness) {
  // Taken once and handed to each tick, so idle time is moved by arithmetic and the test need not
  // wait. The confirmation deadline uses epoch_ms() instead of this clock.
  const auto now = SteadyClock::now();
  flags().wake_pending_confirm = true;
  flags().wake_confirm_deadline_ms = epoch_ms() - 1;
  auto_sleep_tick(app_, is_awake_, last_activity_, now);
  EXPECT_EQ(app_.payloads("voice-state"), std::vector<std::string>{R"("sleeping")"});
  EXPECT_FALSE(flags().wake_pending_confirm);

  app_.clear_events();
  is_awake_->set(true);
  flags().is_awake = true;
  // At now the listener has been idle for 59 seconds and stays awake. The tick at now + 2s sees 61
  // seconds and puts it to sleep, so the limit lies between the two.
  last_activity_->set(now - 59s);
  auto_sleep_tick(app_, is_awake_, last_activity_, now);
  EXPECT_TRUE(app_.events().empty());
  auto_sleep_tick(app_, is_awake_, last_activity_, now + 2s);
  EXPECT_EQ(app_.payloads("voice-state"), std::vector<std::string>{R"("sleeping")"});
  EXPECT_FALSE(is_awake_->get());
  EXPECT_FALSE(flags().is_awake);
}

TEST(SpeechPreparation, ResamplingLevelAndPeak) {
  // One second at 48000 samples per second becomes 16000 samples, still one second at the rate
  // used for recognition.
  std::vector<float> x(48000, 0.5f);
  EXPECT_EQ(prepare_for_recognition(x, 48000).size(), 16000u);
  std::vector<float> same(1000, 0.0005f);
  auto y = prepare_for_recognition(same, 16000);
  ASSERT_EQ(y.size(), 1000u);
  EXPECT_FLOAT_EQ(y[0], 1.0f);  // gain 1 at this level, then the peak becomes 1
  // Going from 8000 to 16000 doubles three samples to six. The second lies at 0.15, between 0 and
  // 0.3. Levelling scales all samples alike, so the test compares the two values with each other
  // and not with fixed numbers.
  std::vector<float> ramp = {0.0f, 0.3f, 0.6f};
  auto r = prepare_for_recognition(ramp, 8000);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_FLOAT_EQ(r[1] * 2, r[2]);  // halfway between the first two samples
  EXPECT_GE(recognition_threads(), 4);
  EXPECT_LE(recognition_threads(), 8);
  // Both leading "hey"s, the spare spaces and the capital letter are dropped.
  EXPECT_EQ(wake_core("Hey hey  Robin "), "robin");
}

}  // namespace
}  // namespace korv::test
