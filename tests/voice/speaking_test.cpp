#include "voice/speaking.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "audio_fixture.hpp"
#include "bridge/admin_client.hpp"
#include "bridge/bridge_server.hpp"
#include "support/dispatch_call.hpp"
#include "support/https_server.hpp"
#include "voice/player.hpp"
#include "voice/synthesis.hpp"
#include "voice/voice_commands.hpp"
#include "voice_test_support.hpp"
#include "support/test_paths.hpp"
#include "support/wait_until.hpp"

namespace korv::data {
// Declared by hand for the two preview tests that give IpcHarness both command tables. The
// signature has to stay that of the definition, or the test program does not link.
void register_commands(CommandTable&);
}
namespace korv::voice {
void register_commands(CommandTable&);
}

namespace korv::test {
namespace {

using namespace korv::voice;
using namespace std::chrono_literals;

// A pipe for the audio library's file device that nobody reads until the test
// drains it: a playback bigger than the pipe cannot end before that.
class HeldPlayback {
 public:
  // Makes the pipe and opens its read end, so it has to exist before a player is pointed at the
  // path: otherwise there is no reader to hold the player back. The pipe is then shrunk to 4096
  // bytes, which a playback fills quickly and blocks on.
  explicit HeldPlayback(const std::filesystem::path& fifo) {
    // mkfifo refuses a path that exists, so two instances in one home folder need different names.
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo.string());
    // Non-blocking, because opening a read end would otherwise wait for a writer, and the player
    // starts only later. With this end open, the player's own open for writing goes through at
    // once.
    fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open " + fifo.string());
    ::fcntl(fd_, F_SETPIPE_SZ, 4096);
  }
  // After a drain that saw the player close, the hang-up persists and this one returns on its
  // first read. If no writer ever opened the pipe, it waits out the 30 seconds.
  ~HeldPlayback() {
    drain(30s);  // a writer still blocked on us must not get a broken pipe
    ::close(fd_);
  }
  // Whether the player has written anything yet.
  bool written() const {
    // A timeout of zero looks without waiting, and nothing is read, so a later drain still counts
    // these bytes.
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN);
  }
  // The bytes played, read until the player closed its device; nothing at the deadline.
  std::optional<std::size_t> drain(std::chrono::milliseconds deadline) {
    // Reading is what lets a blocked player go on, so calling this is the moment a held playback
    // is released.
    const auto until = std::chrono::steady_clock::now() + deadline;
    char buffer[16384];
    while (std::chrono::steady_clock::now() < until) {
      pollfd ready{fd_, POLLIN, 0};
      // Waits in steps of 100 ms so that the deadline is looked at again even when the player
      // writes nothing; the overrun is about one step.
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        read_ += static_cast<std::size_t>(n);
      } else if (n == 0 && (ready.revents & POLLHUP)) {
        // A read of zero bytes alone is also what a pipe gives before any writer has opened it.
        // The hang-up flag tells that a writer was there and has closed.
        return read_;
      }
    }
    // An empty result differs from zero bytes: compared with an expected size it fails, so a
    // player that never closes its device cannot pass for one that finished.
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  // A running total that is not reset between drains, so a later drain reports the bytes since the
  // pipe was made.
  std::size_t read_ = 0;
};

// Speech through the stand-in edge-tts beside a stand-in executable folder,
// played by the real player into the audio library's file device.
class SpeakingTest : public VoiceTest {
 protected:
  // The members below are initialised before this body runs, so the media file and the audio
  // set-up already exist when their paths go into the environment.
  SpeakingTest() {
    std::filesystem::create_directories(exe_.path() / "bundled-python");
    // The copy sits where the interpreter is looked up: bundled-python/python3 beside the
    // executable folder that is set next.
    std::filesystem::copy_file(std::filesystem::path(KORV_TEST_SUPPORT_DIR) / "tts_stand_in" / "python3",
                               exe_.path() / "bundled-python" / "python3");
    voice::testing::set_executable_dir(exe_.path());
    voice::testing::reset_python_for_tts();
    voice::testing::set_speaker(nullptr);
    ::setenv("KORV_TTS_FIXTURE", fixture_.c_str(), 1);
    ::setenv("KORV_TTS_RECORD", (home_.path() / "tts-calls.txt").c_str(), 1);
    ::setenv("KORV_TTS_MODE", "ok", 1);
    // With voiceEnabled off, speak_text sends no event at all. Tests that write a config of their
    // own and still want speech repeat this key.
    write_config({{"voiceEnabled", true}});
  }
  ~SpeakingTest() override {
    voice::testing::set_executable_dir(std::nullopt);
    voice::testing::reset_python_for_tts();
    // Some tests cut this limit to 500 ms or stretch it to 120 s. It outlives the test object, so
    // the next test would inherit it.
    voice::testing::set_speech_timeout(25s);
    for (const char* name : {"KORV_TTS_FIXTURE", "KORV_TTS_RECORD", "KORV_TTS_MODE", "KORV_TTS_PIDS", "KORV_TTS_MEET"})
      ::unsetenv(name);
  }

  // The recorded edge-tts calls, one argument list each.
  std::vector<std::vector<std::string>> calls() {
    // The record holds one argument per line and a blank line after each call. The list starts
    // with one open call, a line is added to the last one, and a blank line opens the next: "-I",
    // "-m", blank gives one call of two arguments and an open, empty one.
    std::vector<std::vector<std::string>> out(1);
    std::string text = read_file(home_.path() / "tts-calls.txt");
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (line.empty()) {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    // Drops the call still open at the end: the empty one after the last blank line, or one whose
    // blank line is not written yet. An empty record thus gives no calls.
    out.pop_back();
    // The bundled interpreter runs isolated: checked once here for every call.
    for (auto& call : out) {
      EXPECT_TRUE(!call.empty() && call.front() == "-I") << "not isolated: " << (call.empty() ? "" : call.front());
      // With "-I" gone the tests can count on fixed places: 3 is the voice, 5 the rate, 7 the text
      // and 9 the path of the media file.
      if (!call.empty() && call.front() == "-I") call.erase(call.begin());
    }
    return out;
  }
  // Waits for the utterance to end: "listening" follows the cool-down.
  void wait_listening(std::size_t count = 1) { ASSERT_TRUE(app_.wait_for("voice-state", count + 1, 10s)); }
  // A sum, not an average: two results can be compared as a ratio only when both playbacks hold
  // the same number of samples.
  double loudness(const std::filesystem::path& raw) {
    double sum = 0;
    for (short s : read_samples(raw)) sum += std::abs(static_cast<int>(s));
    return sum;
  }

  // The order of these members matters: fixture_ is written into media_, so media_ has to be built
  // before it and is destroyed after it.
  TempDir exe_{"korv-exe"};
  TempDir media_{"korv-media"};
  std::filesystem::path fixture_ = speech_mp3(media_.path(), "Hello there, this is the program speaking.");
  AlsaHome alsa_{home_.path(), {.played = home_.path() / "played.raw"}};
};

// Follows one utterance from the call to the cool-down, then plays again at a lower volume to
// compare the samples.
TEST_F(SpeakingTest, OneShotUtteranceIsSynthesisedPlayedAndCooledDown) {
  write_config({{"voiceEnabled", true}, {"audioOutputVolume", 150}});
  speak_text_with_voice_override(app_, "**Hello** there\nfriend", "en-GB-SoniaNeural");
  EXPECT_TRUE(flags().is_speaking);
  // The flag keeps the cleaned text in lower case, while the generator gets it with its capitals.
  // In both, the asterisks are gone and the line break has become a full stop and a space.
  EXPECT_EQ(flags().last_tts_text, "hello there. friend");
  // Waits for two voice-state events, as the first is "speaking". The recorded call and the played
  // file are complete after that.
  wait_listening();
  ASSERT_TRUE(app_.wait_for("speaking-ended", 1));
  const auto events = app_.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].payload, R"("speaking")");
  EXPECT_EQ(events[1].name, "speaking-started");
  const auto size = std::filesystem::file_size(fixture_);
  // The integer division comes first, so the estimate is in whole seconds: 5999 bytes give 2 *
  // 1000 = 2000 ms, not 2999.
  EXPECT_EQ(Json::parse(events[1].payload)["duration_ms"], size / 2000 * 1000);
  EXPECT_EQ(events[2].payload, R"("done")");
  EXPECT_EQ(events[3].payload, R"("listening")");
  EXPECT_FALSE(flags().is_speaking);
  EXPECT_TRUE(flags().clear_audio_buffer);

  const auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  ASSERT_EQ(c[0].size(), 10u);
  // Compares the first eight of ten arguments; the last is the path of the media file, which is
  // checked on its own below.
  EXPECT_EQ(std::vector<std::string>(c[0].begin(), c[0].begin() + 8),
            (std::vector<std::string>{"-m", "edge_tts", "--voice", "en-GB-SoniaNeural", "--rate", "+15%", "--file",
                                      "Hello there. friend"}));
  // The utterance file lived in this user's private folder and is gone.
  const std::filesystem::path media = c[0][9];
  EXPECT_EQ(media.parent_path(), *speech_temp_dir());
  // The mask leaves just the read, write and execute bits, which have to be 0700: nothing for the
  // group or for others.
  EXPECT_EQ((std::filesystem::status(media.parent_path()).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_all);
  EXPECT_FALSE(std::filesystem::exists(media));

  // Played at full volume (150 is capped); 40 plays the same samples at 40 %.
  const double full = loudness(home_.path() / "played.raw");
  EXPECT_GT(full, 0);
  // Removed so that the second measurement holds the second playback alone.
  std::filesystem::remove(home_.path() / "played.raw");
  write_config({{"voiceEnabled", true}, {"audioOutputVolume", 40}});
  // wait_for counts events since the last clear. Without this, the two voice-state events of the
  // first utterance would end the next wait at once.
  app_.clear_events();
  speak_text(app_, "Hello again");
  wait_listening();
  // The same media file is played both times, so the ratio of the sums is the ratio of the
  // volumes, 40 / 100. The tolerance leaves room for the rounding of scaled samples.
  EXPECT_NEAR(loudness(home_.path() / "played.raw") / full, 0.4, 0.01);
}

TEST_F(SpeakingTest, VolumeAndMuteWindowRules) {
  // Too high is capped at 100, but a negative number is not raised to 0: like a fraction or a text
  // it counts as no setting and gives 100. A plain 0 is kept and means silence.
  const std::pair<Json, int> volumes[] = {{150, 100}, {40, 40}, {-5, 100}, {40.5, 100}, {"loud", 100}, {0, 0}};
  for (const auto& [value, expected] : volumes) {
    write_config({{"audioOutputVolume", value}});
    EXPECT_EQ(configured_volume(), expected) << value.dump();
  }
  // The figures below fit 400 ms a word plus 2000 ms: three words give 1200 + 2000 = 3200. With
  // true as the second argument the addition is 600, so the same text gives 1800.
  EXPECT_EQ(one_shot_mute_ms("one two three", false), 3200u);
  // 120 characters but just two words, "a" and a run of 118: 800 + 2000 = 2800. The window goes by
  // words, not by length.
  EXPECT_EQ(one_shot_mute_ms(std::string(60 * 2, 'a').replace(1, 1, " "), false), 2800u);
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "w ";
  // Sixty words would come to 24000 + 2000 = 26000 and are held at 22000.
  EXPECT_EQ(one_shot_mute_ms(sixty, false), 22000u);
  EXPECT_EQ(one_shot_mute_ms("one two three", true), 1800u);
  // Empty text is counted like one word: 400 + 2000.
  EXPECT_EQ(one_shot_mute_ms("", false), 2400u);
  // 48000 / 2000 = 24 seconds. A size that is not known gives a duration of 0.
  EXPECT_EQ(duration_ms_for_size(48000), 24000u);
  EXPECT_EQ(duration_ms_for_size(std::nullopt), 0u);

  write_config({{"voiceEnabled", false}});
  speak_text(app_, "quiet please");
  EXPECT_TRUE(app_.events().empty());
  EXPECT_FALSE(flags().is_speaking);
}

// A generator that fails and one that leaves no file have to look the same from outside: one setup
// error, no start of speech, and a return to listening.
TEST_F(SpeakingTest, FailedGenerationReportsTheSetupError) {
  for (const char* mode : {"fail", "nofile"}) {
    ::setenv("KORV_TTS_MODE", mode, 1);
    app_.clear_events();
    speak_text(app_, "this will not work");
    wait_listening();
    // Read without a further wait: a one-shot utterance reports its error before it goes back to
    // listening. The streamed test below does wait for the same event.
    EXPECT_EQ(app_.payloads("tts-setup-error"),
              std::vector<std::string>{R"("edge-tts generation failed — Python or edge-tts may not be installed")"})
        << mode;
    EXPECT_TRUE(app_.payloads("speaking-started").empty());
  }
}

TEST_F(SpeakingTest, StreamedReplyPlaysEachSentenceAndStopIsImmediate) {
  {
    // The sender is destroyed at the end of this block, which closes the reply. The speaker then
    // finishes what was sent and announces the end.
    auto sender = speak_streaming(app_);
    sender.send("*waves* First sentence.");
    sender.send("**");  // nothing left to say: skipped
    sender.send("Second sentence.");
  }
  wait_listening();
  ASSERT_TRUE(app_.wait_for("speaking-ended", 1));
  // A streamed reply is one utterance however many sentences it has: one start and one end around
  // two generated files.
  EXPECT_EQ(app_.payloads("speaking-started").size(), 1u);
  EXPECT_EQ(app_.payloads("speaking-ended"), std::vector<std::string>{R"("done")"});
  EXPECT_TRUE(app_.payloads("tts-setup-error").empty());
  const auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  // A passage in single asterisks is dropped with its words, whereas double asterisks lose just
  // the marks, as "**Hello**" shows in the one-shot test.
  EXPECT_EQ(c[0][7], "First sentence.");
  EXPECT_EQ(c[1][7], "Second sentence.");
  // Each sentence is added in lower case with a space after it, hence the space at the end.
  EXPECT_EQ(flags().last_tts_text, "first sentence. second sentence. ");

  ::setenv("KORV_TTS_MODE", "fail", 1);
  app_.clear_events();
  { speak_streaming(app_).send("Nothing works."); }
  wait_listening();
  ASSERT_TRUE(app_.wait_for("tts-setup-error", 1));
  // A stream whose sentences all fail still ends with "done", so whoever follows the events sees
  // it close.
  EXPECT_EQ(app_.payloads("speaking-ended"), std::vector<std::string>{R"("done")"});

  app_.clear_events();
  // Nothing is being spoken here, and the stop still sends both events.
  stop_speaking_public(app_);
  EXPECT_EQ(app_.payloads("speaking-ended"), std::vector<std::string>{R"("stopped")"});
  EXPECT_EQ(app_.payloads("voice-state"), std::vector<std::string>{R"("listening")"});
}

// A stop while a file plays answers at once; the file plays on to its end and
// its speaker then ends as usual, one-shot or streamed.
TEST_F(SpeakingTest, AStopDuringPlaybackAnswersAtOnceWhileTheFilePlaysOn) {
  // Played once into the plain file to learn how many bytes a full playback writes; the byte
  // counts from the pipe are measured against it.
  ASSERT_EQ(play_mp3(fixture_, 100).kind, PlaybackOutcome::Kind::Finished);
  const auto whole = std::filesystem::file_size(home_.path() / "played.raw");
  VoiceIpc ipc(app_);
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "one-shot");
    const auto fifo = home_.path() / (streamed ? "streamed.fifo" : "one-shot.fifo");
    HeldPlayback held(fifo);
    // Made after the pipe, which must have its reader before the player opens the device. It
    // replaces the plain file as the target for this round.
    AlsaHome alsa(home_.path(), {.played = fifo});
    app_.clear_events();
    if (streamed) {
      speak_streaming(app_).send("First sentence.");
    } else {
      speak_text(app_, "Hello there");
    }
    ASSERT_TRUE(app_.wait_for("speaking-started", 1));
    // Taken once speech has started, to show further down that the stop leaves the quiet window
    // alone: the file is still sounding and the microphone must not hear it.
    const auto quiet_until = flags().post_speech_quiet_until.load();
    // Run on a thread of its own so that a stop which waits for the playback shows up as a timeout
    // and does not hang the test.
    auto stop = std::async(std::launch::async, [&] { return ipc.call("stop_speaking"); });
    if (stop.wait_for(10s) != std::future_status::ready) {
      // Lets the playback end before the test returns: the destructor of a future from std::async
      // waits for its thread, which would otherwise still be blocked.
      held.drain(30s);
      FAIL() << "the stop waited for the playback";
    }
    EXPECT_EQ(stop.get(), "null");
    EXPECT_EQ(app_.payloads("speaking-ended"), std::vector<std::string>{R"("stopped")"});
    // The second "listening" is the stop's own, sent while the player is still blocked on the
    // pipe.
    EXPECT_EQ(app_.payloads("voice-state"), (std::vector<std::string>{R"("speaking")", R"("listening")"}));
    EXPECT_FALSE(flags().is_speaking);
    EXPECT_EQ(flags().post_speech_quiet_until.load(), quiet_until);

    // Equal to the full size, so the stop cut nothing off the file. This drain is also what lets
    // the speaker reach its end.
    EXPECT_EQ(held.drain(30s), whole);
    // The third event comes from the speaker itself when the file is over; the stop does not
    // suppress it.
    ASSERT_TRUE(app_.wait_for("voice-state", 3, 10s));
    EXPECT_EQ(app_.payloads("speaking-ended"), (std::vector<std::string>{R"("stopped")", R"("done")"}));
    EXPECT_EQ(app_.payloads("voice-state"),
              (std::vector<std::string>{R"("speaking")", R"("listening")", R"("listening")"}));
    EXPECT_TRUE(app_.payloads("tts-setup-error").empty());
  }
}

// A generator that never ends is killed at the deadline, and the program
// stops speaking (so the microphone hears again) with the usual events.
TEST_F(SpeakingTest, HungGeneratorsAreKilledAtTheDeadline) {
  ::setenv("KORV_TTS_MODE", "hang", 1);
  ::setenv("KORV_TTS_PIDS", (home_.path() / "tts-pids.txt").c_str(), 1);
  // Well below the 10 seconds the waits allow, so a generator that is not killed fails the test by
  // its missing events.
  voice::testing::set_speech_timeout(500ms);
  auto killed = [&](std::size_t count) {
    std::vector<pid_t> pids;
    std::ifstream in(home_.path() / "tts-pids.txt");
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    EXPECT_EQ(pids.size(), count);
    // Reaped, not only signalled.
    for (pid_t pid : pids) EXPECT_NE(::kill(pid, 0), 0) << pid;
  };

  speak_text(app_, "Hello there");
  ASSERT_TRUE(app_.wait_for("voice-state", 2, 10s));
  EXPECT_EQ(app_.payloads("voice-state"), (std::vector<std::string>{R"("speaking")", R"("listening")"}));
  EXPECT_EQ(app_.payloads("tts-setup-error").size(), 1u);
  EXPECT_FALSE(flags().is_speaking);
  killed(1);

  app_.clear_events();
  { speak_streaming(app_).send("A sentence that never comes."); }
  ASSERT_TRUE(app_.wait_for("voice-state", 2, 10s));
  ASSERT_TRUE(app_.wait_for("tts-setup-error", 1, 10s));
  EXPECT_EQ(app_.payloads("speaking-ended"), std::vector<std::string>{R"("done")"});
  EXPECT_EQ(app_.payloads("voice-state"), (std::vector<std::string>{R"("speaking")", R"("listening")"}));
  EXPECT_FALSE(flags().is_speaking);
  killed(2);

  VoiceIpc ipc(app_);
  // A preview answers its caller with the error, where the two spoken cases report theirs as an
  // event.
  EXPECT_EQ(ipc.call("preview_voice", {{"voiceId", "en-AU-NatashaNeural"}, {"text", "Preview"}}),
            "ERR:TTS generation timed out");
  killed(3);
  for (const auto& call : calls()) EXPECT_FALSE(std::filesystem::exists(call[9])) << call[9];
}

// A preview is long work: once its child has the voice and the text, it
// holds nothing back. The PIN, the business list, the image settings and
// even a push-to-talk switch answer while it is held in its generation.
TEST_F(SpeakingTest, APreviewHeldInItsGenerationHoldsNothingBack) {
  TempDir meet("korv-meet");
  ::setenv("KORV_TTS_MODE", "meet", 1);  // the generation waits for a second file in the folder
  ::setenv("KORV_TTS_MEET", meet.path().c_str(), 1);
  app_.states().manage(std::make_shared<VoiceState>());
  IpcHarness ipc(app_, {&voice::register_commands, &data::register_commands});

  // Answers may arrive on other threads, hence the lock. Looking one up copies it out, so the
  // caller holds no reference into a list that can still grow.
  struct Answers {
    std::mutex mutex;
    std::vector<std::pair<std::string, Result<std::string>>> in_order;
    std::optional<Result<std::string>> of(const std::string& command) {
      std::lock_guard lock(mutex);
      for (const auto& [c, r] : in_order)
        if (c == command) return r;
      return std::nullopt;
    }
  };
  // Shared with the callbacks, so an answer that arrives after the test has returned early still
  // finds its list.
  auto answers = std::make_shared<Answers>();
  auto send = [&](const std::string& command, const Json& args) {
    IpcCall call;
    call.command = command;
    call.payload = args.dump();
    call.window = app_.window("main");
    call.answer = [answers, command](Result<std::string> r) {
      std::lock_guard lock(answers->mutex);
      answers->in_order.emplace_back(command, std::move(r));
    };
    ASSERT_TRUE(ipc.dispatcher().dispatch(std::move(call))) << command;
  };

  send("preview_voice", {{"voiceId", "en-AU-NatashaNeural"}, {"text", "Preview"}});
  // The child's own file in the folder shows that it is inside its generation. Sending the other
  // commands earlier could let them pass before the preview holds anything.
  ASSERT_TRUE(wait_until([&] { return !std::filesystem::is_empty(meet.path()); })) << "the generation never began";
  const std::pair<const char*, Json> beside[] = {{"set_ptt_mode", {{"enabled", true}}},
                                                 {"has_pin", Json::object()},
                                                 {"list_businesses", Json::object()},
                                                 {"get_image_provider_settings", Json::object()}};
  for (const auto& [command, args] : beside) {
    send(command, args);
    ASSERT_TRUE(wait_until([&] { return answers->of(command).has_value(); })) << command << " waited for the preview";
    EXPECT_TRUE(answers->of(command)->has_value()) << command << ": " << answers->of(command)->error();
  }
  // Still unanswered after the other four, which proves that they ran beside the preview and not
  // after it.
  EXPECT_FALSE(answers->of("preview_voice"));
  EXPECT_EQ(outcome(*answers->of("set_ptt_mode")), "null");

  write_file(meet.path() / "go", "");
  ASSERT_TRUE(wait_until([&] { return answers->of("preview_voice").has_value(); }, 30s));
  EXPECT_EQ(outcome(*answers->of("preview_voice")), R"("Preview played")");
}

// A stop ends a preview at once, in its generation (the child is killed and
// reaped) or in its playback (the rest is not played): it waits for nothing,
// and the settings are read and saved while the preview runs.
TEST_F(SpeakingTest, AStopEndsAPreviewAtOnceAndTheSettingsNeverWaitForIt) {
  ASSERT_EQ(play_mp3(fixture_, 100).kind, PlaybackOutcome::Kind::Finished);
  const auto whole = std::filesystem::file_size(home_.path() / "played.raw");
  voice::testing::set_speech_timeout(120s);  // far past every bound below
  const auto pids = home_.path() / "tts-pids.txt";
  ::setenv("KORV_TTS_PIDS", pids.c_str(), 1);
  app_.states().manage(std::make_shared<VoiceState>());
  IpcHarness ipc(app_, {&voice::register_commands, &data::register_commands});
  std::mutex mutex;
  // Keyed by a label and not by the command, because preview_voice and stop_speaking are both sent
  // twice.
  std::map<std::string, Result<std::string>> answers;
  const auto send = [&](const std::string& label, const std::string& command, const Json& args) {
    IpcCall call;
    call.command = command;
    call.payload = args.dump();
    call.window = app_.window("main");
    call.answer = [&, label](Result<std::string> r) {
      std::lock_guard lock(mutex);
      answers.emplace(label, std::move(r));
    };
    ASSERT_TRUE(ipc.dispatcher().dispatch(std::move(call))) << command;
  };
  const auto answer = [&](const std::string& label) -> std::optional<std::string> {
    std::lock_guard lock(mutex);
    auto it = answers.find(label);
    if (it == answers.end()) return std::nullopt;
    return outcome(it->second);
  };
  const Json preview = {{"voiceId", "en-AU-NatashaNeural"}, {"text", "Preview"}};

  // Held in its generation: the stand-in's edge-tts never ends.
  ::setenv("KORV_TTS_MODE", "hang", 1);
  send("generating", "preview_voice", preview);
  // The child writes its id when it runs, so the file's existence means there is a process for the
  // stop to kill.
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(pids); })) << "the generation never began";
  send("get_config", "get_config", Json::object());
  send("save_config", "save_config", {{"config", {{"aiName", "Ava"}}}});
  send("list_businesses", "list_businesses", Json::object());
  for (const char* label : {"get_config", "save_config", "list_businesses"})
    EXPECT_TRUE(wait_until([&] { return answer(label).has_value(); })) << label << " waited for the preview";
  EXPECT_EQ(answer("save_config"), R"("Config saved successfully")");
  EXPECT_FALSE(answer("generating"));
  send("stop during generation", "stop_speaking", Json::object());
  ASSERT_TRUE(wait_until([&] { return answer("generating").has_value(); })) << "the stop left the preview running";
  EXPECT_EQ(answer("stop during generation"), "null");
  EXPECT_EQ(answer("generating"), R"("Preview stopped")");
  pid_t pid = 0;
  std::ifstream(pids) >> pid;
  // Guards the next check as well: an unreadable file leaves 0, and kill with id 0 addresses the
  // test's own process group and succeeds.
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0) << "the generation was not reaped";

  // Held in its playback: the device is a pipe nobody reads yet.
  ::setenv("KORV_TTS_MODE", "ok", 1);
  const auto fifo = home_.path() / "preview.fifo";
  HeldPlayback held(fifo);
  AlsaHome alsa(home_.path(), {.played = fifo});
  send("playing", "preview_voice", preview);
  ASSERT_TRUE(wait_until([&] { return held.written(); })) << "the playback never began";
  send("stop during playback", "stop_speaking", Json::object());
  // Kept in a variable and asserted after the drain, so that a player blocked on the pipe is
  // released first even when the stop did not answer.
  const bool stop_answered = wait_until([&] { return answer("stop during playback").has_value(); });
  const auto played = held.drain(30s);
  ASSERT_TRUE(stop_answered) << "the stop waited for the playback";
  ASSERT_TRUE(played);
  // The player had filled the pipe and was waiting. Fewer bytes than a full playback, followed by
  // a closed device, mean that it gave up the rest.
  EXPECT_LT(*played, whole) << "the preview played to its end";
  ASSERT_TRUE(wait_until([&] { return answer("playing").has_value(); }));
  EXPECT_EQ(answer("playing"), R"("Preview stopped")");
  for (const auto& call : calls()) EXPECT_FALSE(std::filesystem::exists(call[9])) << call[9];
}

// Two previews at once each play their own file.
TEST_F(SpeakingTest, ConcurrentPreviewsKeepApart) {
  // Each generation waits for a second file in this folder, and here that is the other's: both
  // finish only if they run at the same time.
  TempDir meet("korv-meet");
  ::setenv("KORV_TTS_MODE", "meet", 1);
  ::setenv("KORV_TTS_MEET", meet.path().c_str(), 1);
  // Two commands' calls take turns; the previews meet here as two bodies
  // running at once (a spoken answer beside a preview does the same).
  auto preview = [] { return voice::preview_voice("en-AU-NatashaNeural", "Preview"); };
  auto first = std::async(std::launch::async, preview);
  auto second = std::async(std::launch::async, preview);
  EXPECT_EQ(first.get(), Result<std::string>("Preview played"));
  EXPECT_EQ(second.get(), Result<std::string>("Preview played"));
  const auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  // A shared path would let one preview overwrite or delete the file the other is playing.
  EXPECT_NE(c[0][9], c[1][9]);
  for (const auto& call : c) {
    EXPECT_EQ(std::filesystem::path(call[9]).parent_path(), *speech_temp_dir());
    EXPECT_FALSE(std::filesystem::exists(call[9])) << call[9];
  }
}

TEST_F(SpeakingTest, PremiumVoicesComeFromTheBridgeOrFallBack) {
  LoopbackServer bridge(LoopbackServer::Scheme::Http);
  ::setenv("KORV_BRIDGE_PORT", std::to_string(bridge.port()).c_str(), 1);
  // Follows the change of the variable, here and at the end of the test, so that the port is taken
  // from the new value.
  bridge::testing::reset_port();
  bridge::testing::accept_own_listener(true);  // this process serves the bridge's routes
  const std::string mp3 = read_file(fixture_);
  bridge.route("POST", "/api/tts-preview", ScriptedReply::text(200, mp3, "audio/mpeg"));
  const auto out = home_.path() / "premium.mp3";
  // The prefix is removed even when it stands twice: the request below carries the bare voice
  // "abc".
  EXPECT_TRUE(tts_generate_mp3("Hi", "eleven:eleven:abc", out));
  EXPECT_EQ(read_file(out), mp3);
  const Json body = Json::parse(bridge.requests().back().body);
  EXPECT_EQ(body, (Json{{"apiKey", ""}, {"engine", "elevenlabs"}, {"text", "Hi"}, {"voice", "abc"}}));
  EXPECT_TRUE(calls().empty());

  EXPECT_TRUE(tts_generate_mp3("Hi", "azure:en-US-AvaNeural", out));
  EXPECT_EQ(Json::parse(bridge.requests().back().body)["region"], "");

  // A missing answer body, an error status and an unreachable bridge all fall back.
  bridge.route("POST", "/api/tts-preview", ScriptedReply::text(200, "", "audio/mpeg"));
  EXPECT_TRUE(tts_generate_mp3("Hi", "eleven:abc", out));
  bridge.route("POST", "/api/tts-preview", ScriptedReply::text(404, "no"));
  EXPECT_TRUE(tts_generate_mp3("Hi", "eleven:abc", out));
  auto c = calls();
  // The two premium successes made no call of the free generator; these two come from the empty
  // body and the 404.
  ASSERT_EQ(c.size(), 2u);
  // The fallback does not pass the premium id on. It speaks with the default voice, at +5% where
  // spoken answers use +15%.
  EXPECT_EQ(c[1][3], "en-US-ChristopherNeural");
  EXPECT_EQ(c[1][5], "+5%");
  // "Eleven:" is no premium prefix.
  EXPECT_TRUE(tts_generate_mp3("Hi", "Eleven:abc", out));
  // The prefix is matched by exact case, so this id goes to the free generator unchanged as an
  // ordinary voice name.
  EXPECT_EQ(calls().back()[3], "Eleven:abc");

  // A listener on the port that is not our bridge gets neither the token
  // nor the speech keys: the free voice answers.
  bridge::testing::accept_own_listener(false);
  const auto asked = bridge.requests().size();
  EXPECT_TRUE(tts_generate_mp3("Hi", "eleven:abc", out));
  EXPECT_EQ(bridge.requests().size(), asked);
  // Two fallbacks, the "Eleven:" voice and this one. The count has to stay at 4 in the next case,
  // where nothing may be generated.
  EXPECT_EQ(calls().size(), 4u);

  // No admin token on a remote client: no premium voice and no fallback.
  write_data_file("runtime-mode.json", R"({"version":1,"mode":"client-only"})");
  EXPECT_FALSE(tts_generate_mp3("Hi", "eleven:abc", out));
  EXPECT_EQ(calls().size(), 4u);
  ::unsetenv("KORV_BRIDGE_PORT");
  bridge::testing::reset_port();
}

// Support audio has its own voice, error texts and time limit, and hands back the bytes instead of
// playing them.
TEST_F(SpeakingTest, SupportDeskAudio) {
  auto audio = support_desk_audio("Your answer");
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(*audio, read_file(fixture_));
  EXPECT_EQ(calls()[0][3], "en-US-JennyNeural");
  EXPECT_EQ(calls()[0][5], "+5%");

  const std::pair<const char*, std::string> failures[] = {
      {"fail", "Support voice could not be generated. The written answer is available."},
      {"nofile", "Support audio is unavailable"},
  };
  for (const auto& [mode, error] : failures) {
    ::setenv("KORV_TTS_MODE", mode, 1);
    EXPECT_EQ(support_desk_audio("x").error(), error) << mode;
  }
  ::setenv("KORV_TTS_MODE", "ok", 1);
  // Both ends belong to the accepted range: 100 bytes and 4 * 1024 * 1024 = 4194304 bytes pass,
  // one byte less or more does not.
  const std::pair<std::size_t, bool> sizes[] = {{99, false}, {100, true}, {4'194'304, true}, {4'194'305, false}};
  for (const auto& [size, ok] : sizes) {
    write_file(media_.path() / "sized.mp3", std::string(size, 'm'));
    ::setenv("KORV_TTS_FIXTURE", (media_.path() / "sized.mp3").c_str(), 1);
    auto r = support_desk_audio("x");
    EXPECT_EQ(r.has_value(), ok) << size;
    if (!ok) {
      EXPECT_EQ(r.error(), "Invalid support audio");
    }
  }
  ::setenv("KORV_TTS_MODE", "hang", 1);
  voice::testing::set_support_audio_timeout(300ms);
  EXPECT_EQ(support_desk_audio("x").error(), "Support voice timed out. The written answer is available.");
  // Put back by hand, as the destructor of the test class resets the other speech limit but not
  // this one.
  voice::testing::set_support_audio_timeout(25s);
  // No support file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(*speech_temp_dir()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("korv-support-")) << entry.path();
}

// Another user (here: root hands the folder to "nobody") made the folder a
// fixed name would use before this program ran: speech still works, from a
// private folder of this user that the other user never had.
TEST_F(SpeakingTest, AFolderAnotherUserMadeFirstDoesNotStopSpeech) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  // A null value stands for a variable that was not set, and removes it: an empty TMPDIR is not
  // the same as none.
  auto restore = [](const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  };
  const char* old_tmp = std::getenv("TMPDIR");
  const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
  // Copied because a later setenv may invalidate what getenv returned. From here on the old
  // pointers just tell whether the variable was set.
  const std::string saved_tmp = old_tmp ? old_tmp : "", saved_runtime = old_runtime ? old_runtime : "";
  TempDir shared("korv-shared-tmp");
  // World-writable with the sticky bit, as a shared temporary folder usually is: anyone may create
  // a name in it, but not remove another user's.
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  TempDir runtime("korv-runtime");
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  const auto squat = [](const std::filesystem::path& dir) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0) << dir;
  };
  squat(shared.path() / ("korv-voice-" + std::to_string(::getuid())));
  ::setenv("TMPDIR", shared.path().c_str(), 1);

  struct Row {
    const char* name;
    std::optional<std::filesystem::path> runtime_dir;
    bool squat_runtime;
  };
  // The order counts: the third row deletes the folder the first one made and puts a foreign one
  // in its place.
  const Row rows[] = {
      {"a private runtime folder", runtime.path(), false},
      {"no runtime folder", std::nullopt, false},
      {"the runtime folder's name taken too", runtime.path(), true},
  };
  VoiceIpc ipc(app_);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    restore("XDG_RUNTIME_DIR", r.runtime_dir ? r.runtime_dir->c_str() : nullptr);
    if (r.squat_runtime) {
      std::filesystem::remove_all(runtime.path() / "korv-voice");  // ours, from the first row
      squat(runtime.path() / "korv-voice");
    }
    // The record grows with each call. Removed, it holds just this row's preview, and the first
    // entry is the right one.
    std::filesystem::remove(home_.path() / "tts-calls.txt");
    EXPECT_EQ(ipc.call("preview_voice", {{"voiceId", "en-AU-NatashaNeural"}, {"text", "Preview"}}), R"("Preview played")");
    ASSERT_EQ(calls().size(), 1u);
    const std::filesystem::path folder = std::filesystem::path(calls()[0][9]).parent_path();
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a suitable folder fails the directory
    // check below.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    // The mask 077 covers the group's and others' bits: with any of them set, the folder is not
    // private.
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0) << folder;
    if (r.runtime_dir && !r.squat_runtime) {
      EXPECT_EQ(folder, runtime.path() / "korv-voice");
    } else {
      // A folder made for the run (perhaps by an earlier test of this process).
      EXPECT_NE(folder.parent_path(), runtime.path()) << folder;
      EXPECT_NE(folder, shared.path() / ("korv-voice-" + std::to_string(::getuid()))) << folder;
    }
  }
  restore("TMPDIR", old_tmp ? saved_tmp.c_str() : nullptr);
  restore("XDG_RUNTIME_DIR", old_runtime ? saved_runtime.c_str() : nullptr);
}

// Saves refuse a voice id holding a NUL byte; one saved before is left out,
// with one line, and the default voice speaks instead of nothing.
TEST_F(SpeakingTest, AVoiceIdSavedWithANulBeforeLeavesTheDefaultVoiceSpeaking) {
  using namespace std::string_literals;
  // The s suffix keeps the full length of the literal. As a plain C string the id would end at
  // "en-GB-" and no NUL byte would reach the config.
  write_config({{"voiceEnabled", true}, {"voiceId", "en-GB-\0SoniaNeural"s}});
  ::testing::internal::CaptureStderr();
  speak_text(app_, "Hello there");
  // The capture ends before the wait, so the line has to be written by the time speak_text
  // returns.
  const std::string said = ::testing::internal::GetCapturedStderr();
  wait_listening();
  EXPECT_NE(said.find("[Voice] The saved voice id holds a NUL byte and is left out: the default voice speaks; save it "
                      "again\n"),
            std::string::npos)
      << said;
  const auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0][3], "en-US-ChristopherNeural");
  EXPECT_GT(loudness(home_.path() / "played.raw"), 0) << "the answer was not spoken";
}

TEST_F(SpeakingTest, PreviewAndBundledPython) {
  VoiceIpc ipc(app_);
  EXPECT_EQ(ipc.call("preview_voice", {{"voiceId", "en-AU-NatashaNeural"}, {"text", "Preview"}}), R"("Preview played")");
  EXPECT_EQ(calls()[0][5], "+5%");
  EXPECT_FALSE(std::filesystem::exists(*speech_temp_dir() / "quib_preview.mp3"));
  ::setenv("KORV_TTS_MODE", "fail", 1);
  EXPECT_EQ(ipc.call("preview_voice", {{"voiceId", "x"}, {"text", "Preview"}}), "ERR:TTS generation failed");
  // A NUL byte would cut the text short on the command line: named by the
  // caller's key.
  for (const auto& [key, other] : {std::pair<std::string, std::string>{"voiceId", "text"}, {"text", "voiceId"}}) {
    // The length 7 is given because the text holds a NUL: five characters, the NUL and the "x".
    // Each round puts it under one key and a harmless value under the other.
    const std::string answer =
        ipc.call("preview_voice", {{key, std::string("en-AU\0x", 7)}, {other, "en-AU-NatashaNeural"}});
    // Only the two ends of the message are compared; what stands between the brackets is left
    // open.
    EXPECT_TRUE(answer.starts_with("ERR:Failed to run edge-tts (")) << answer;
    EXPECT_TRUE(answer.ends_with("): " + key + " holds a NUL byte")) << answer;
  }

  EXPECT_EQ(find_bundled_python_main(), (exe_.path() / "bundled-python" / "python3").string());
  // The home folder has no bundled-python inside, so the lookup has to come back empty and not
  // keep the path found before.
  voice::testing::set_executable_dir(home_.path());
  EXPECT_EQ(find_bundled_python_main(), std::nullopt);  // no resource folder set in this test program
  // An empty id counts as none and gives the default voice.
  write_config({{"voiceId", ""}});
  EXPECT_EQ(get_configured_voice(), "en-US-ChristopherNeural");
  write_config({{"voiceId", "en-IE-EmilyNeural"}});
  EXPECT_EQ(get_configured_voice(), "en-IE-EmilyNeural");
}

}  // namespace
}  // namespace korv::test
