#pragma once
// Speaking aloud: one-shot utterances (prepared, synthesised into one mp3 and
// played on a thread of their own) and streamed replies (a generator thread
// synthesises each sentence while a player thread plays them in order). Both
// set the voice flags that keep the microphone from hearing our own voice.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/result.hpp"

namespace korv::voice {

// An unbounded queue of texts between one sender and one receiver; the
// receiver sees the end once the sender closed it.
class TextChannel {
 public:
  // False when the receiver has gone.
  bool send(std::string text);
  void close();
  // The next text, or nothing once closed and drained.
  std::optional<std::string> receive();
  void drop_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> items_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

// The sending end of a streamed reply; closing it (or dropping it) ends the reply.
class SentenceSender {
 public:
  explicit SentenceSender(std::shared_ptr<TextChannel> channel) : channel_(std::move(channel)) {}
  SentenceSender(SentenceSender&&) = default;
  SentenceSender& operator=(SentenceSender&&) = default;
  ~SentenceSender() { close(); }
  bool send(std::string sentence) { return channel_ && channel_->send(std::move(sentence)); }
  void close() {
    if (channel_) channel_->close();
    channel_.reset();
  }

 private:
  std::shared_ptr<TextChannel> channel_;
};

// Returns once the bookkeeping is done; synthesis and playback run on a new thread.
void speak_text_with_voice_override(AppHandle& app, std::string_view text, std::string voice);
// The same with the configured voice.
void speak_text(AppHandle& app, std::string_view text);
SentenceSender speak_streaming(AppHandle& app);
void stop_speaking_public(AppHandle& app);

// The mute window of a one-shot utterance of this prepared text (ms).
std::uint64_t one_shot_mute_ms(std::string_view prepared, bool wake_pending);
// "speaking-started"'s playing time of a file of this size at 2000 bytes a second.
std::uint64_t duration_ms_for_size(std::optional<std::uintmax_t> size);
// The configured playback volume in percent (`audioOutputVolume`, at most 100).
int configured_volume();

// The private folder of this user for utterance files: "korv-voice" in
// XDG_RUNTIME_DIR when that is this user's private folder, else one made for
// the run with a random name (mkdtemp) in the temporary folder.
Result<std::filesystem::path> speech_temp_dir();

// What the interpreter and the listening states use to speak; tests put a
// recorder here.
class Speaker {
 public:
  virtual ~Speaker() = default;
  virtual void speak(AppHandle& app, std::string_view text, std::optional<std::string> voice) = 0;
  virtual SentenceSender stream(AppHandle& app) = 0;
};
Speaker& speaker();

namespace testing {
// Replaces the speaker (nullptr: the real one). The caller keeps it alive.
void set_speaker(Speaker* speaker);
}  // namespace testing

}  // namespace korv::voice
