#include "voice/speaking.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "core/files.hpp"
#include "voice/player.hpp"
#include "voice/speech_text.hpp"
#include "voice/synthesis.hpp"
#include "voice/transcript_filters.hpp"
#include "voice/voice_config.hpp"
#include "voice/voice_log.hpp"
#include "voice/voice_state.hpp"
#include "voice/voice_text.hpp"

namespace korv::voice {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kSetupError = "edge-tts generation failed — Python or edge-tts may not be installed";

std::uint64_t nanos_since_epoch() {
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::optional<std::uintmax_t> size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

void emit_started(AppHandle& app, const fs::path& path) {
  app.emit("speaking-started", Json{{"duration_ms", duration_ms_for_size(size_of(path))}}.dump());
}

// After speaking: the microphone drops what it heard, stays quiet a little
// longer, and the frontend hears "listening" once that has passed.
void cool_down(AppHandle& app, std::uint64_t quiet_ms) {
  std::this_thread::sleep_for(200ms);
  auto& f = flags();
  f.clear_audio_buffer = true;
  const std::uint64_t until = epoch_ms() + quiet_ms;
  if (f.post_speech_quiet_until.load() < until) f.post_speech_quiet_until = until;
  f.is_speaking = false;
  std::thread([&app, quiet_ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(quiet_ms));
    emit_voice_state(app, "listening");
  }).detach();
}

void remove_older_utterances(const fs::path& dir, const std::string& keep) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= 12 && name.starts_with("quib_speech_") && name.ends_with(".mp3") && name != keep)
      fs::remove(entry.path(), ec);
  }
}

void speaking_thread(AppHandle& app, std::string text, std::string voice) {
  auto& f = flags();
  const auto started = SteadyClock::now();
  while (!f.tts_lock.try_lock()) {
    if (SteadyClock::now() - started > 4s) {
      say("⏭️  Still speaking after wait - skipping overlapping TTS request");
      return;
    }
    std::this_thread::sleep_for(75ms);
  }
  std::unique_lock lock(f.tts_lock, std::adopt_lock);
  bool ok = false;
  if (auto dir = speech_temp_dir()) {
    const std::string name = fmt::format("quib_speech_{}.mp3", epoch_ms());
    const fs::path path = *dir / name;
    remove_older_utterances(*dir, name);
    ok = tts_generate_mp3(text, voice, path);
    if (ok) {
      say("✅ Audio generated, playing...");
      emit_started(app, path);
      tts_play_mp3(path);
      emit_text(app, "speaking-ended", "done");
      std::this_thread::sleep_for(200ms);
      std::error_code ec;
      fs::remove(path, ec);
    }
  } else {
    say("⚠️ No private folder for speech: {}", dir.error());
  }
  if (!ok) {
    say("⚠️ Speech skipped (TTS generation failed)");
    emit_text(app, "tts-setup-error", kSetupError);
  }
  cool_down(app, f.wake_pending_confirm ? 600 : 700);
  say("🎙️ Microphone unmuted (buffer flushed)");
}

struct PathChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<fs::path> slot;
  bool closed = false;
  bool receiver_gone = false;

  bool send(fs::path path) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !slot || receiver_gone; });
    if (receiver_gone) return false;
    slot = std::move(path);
    changed.notify_all();
    return true;
  }
  std::optional<fs::path> receive() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return slot || closed; });
    if (!slot) return std::nullopt;
    auto out = std::move(slot);
    slot.reset();
    changed.notify_all();
    return out;
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    changed.notify_all();
  }
};

void generator_thread(std::shared_ptr<TextChannel> texts, std::string voice, std::shared_ptr<PathChannel> paths,
                      fs::path dir) {
  auto& f = flags();
  std::string spoken;
  while (auto text = texts->receive()) {
    const std::string chunk = clean_text_for_speech(*text);
    if (chunk.empty()) continue;
    spoken += chunk;
    spoken += ' ';
    f.set_last_tts_text(lower(spoken));
    const auto words = std::max<std::size_t>(whitespace_words(chunk).size(), 1);
    f.raise_quiet_until(epoch_ms() + 2000 + words * 400);
    const fs::path path = dir / fmt::format("quib_speech_{}.mp3", nanos_since_epoch());
    if (!tts_generate_mp3(chunk, voice, path)) continue;
    if (!paths->send(path)) break;
  }
  texts->drop_receiver();
  paths->close();
}

void player_thread(AppHandle& app, std::shared_ptr<TextChannel> texts, std::string voice) {
  auto discard = [&] {
    while (texts->receive()) {
    }
  };
  if (!is_voice_enabled()) return discard();
  auto& f = flags();
  std::unique_lock lock(f.tts_lock);
  auto dir = speech_temp_dir();
  if (!dir) {
    say("⚠️ No private folder for speech: {}", dir.error());
    return discard();
  }
  f.is_speaking = true;
  emit_voice_state(app, "speaking");
  auto paths = std::make_shared<PathChannel>();
  std::thread generator(generator_thread, texts, voice, paths, *dir);
  bool any = false;
  while (auto path = paths->receive()) {
    if (!any) emit_started(app, *path);
    any = true;
    tts_play_mp3(*path);
    std::error_code ec;
    fs::remove(*path, ec);
  }
  generator.join();
  emit_text(app, "speaking-ended", "done");
  cool_down(app, 700);
  if (!any) emit_text(app, "tts-setup-error", kSetupError);
}

class RealSpeaker final : public Speaker {
 public:
  void speak(AppHandle& app, std::string_view text, std::optional<std::string> voice) override {
    if (voice) {
      speak_text_with_voice_override(app, text, std::move(*voice));
    } else {
      speak_text(app, text);
    }
  }
  SentenceSender stream(AppHandle& app) override { return speak_streaming(app); }
};

std::atomic<Speaker*> g_speaker{nullptr};

}  // namespace

bool TextChannel::send(std::string text) {
  std::lock_guard lock(mutex_);
  if (receiver_gone_) return false;
  items_.push_back(std::move(text));
  ready_.notify_one();
  return true;
}

void TextChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ready_.notify_all();
}

std::optional<std::string> TextChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  auto out = std::move(items_.front());
  items_.pop_front();
  return out;
}

void TextChannel::drop_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  items_.clear();
}

std::uint64_t one_shot_mute_ms(std::string_view prepared, bool wake_pending) {
  const auto words = std::max<std::uint64_t>(whitespace_words(prepared).size(), 1);
  return std::min<std::uint64_t>(words * 400, 20'000) + (wake_pending ? 600 : 2000);
}

std::uint64_t duration_ms_for_size(std::optional<std::uintmax_t> size) { return size ? *size / 2000 * 1000 : 0; }

int configured_volume() {
  if (auto config = read_voice_config(); config && config->is_object()) {
    auto it = config->find("audioOutputVolume");
    if (it != config->end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)))
      return static_cast<int>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 100));
  }
  return 100;
}

namespace {

// A real folder of this user that nobody else can enter.
bool is_private_speech_folder(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// "korv-voice" in XDG_RUNTIME_DIR, when that is a private folder of this
// user: nobody else can make anything in it first.
std::optional<fs::path> runtime_speech_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || *runtime != '/' || !is_private_speech_folder(runtime)) return std::nullopt;
  const fs::path dir = fs::path(runtime) / "korv-voice";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!is_private_speech_folder(dir)) return std::nullopt;
  return dir;
}

}  // namespace

Result<fs::path> speech_temp_dir() {
  if (auto dir = runtime_speech_dir()) return *dir;
  // Otherwise a folder of a fresh random name in the shared temporary folder,
  // one for the run: a fixed name there can be made first by another user.
  static std::mutex mutex;
  static std::optional<fs::path> made;
  std::lock_guard lock(mutex);
  if (made && is_private_speech_folder(*made)) return *made;
  std::string pattern = (files::temp_dir() / "korv-voice-XXXXXX").native();
  if (!::mkdtemp(pattern.data())) return fail("{}: {}", pattern, std::strerror(errno));
  made = fs::path(pattern);
  return *made;
}

void speak_text_with_voice_override(AppHandle& app, std::string_view text, std::string voice) {
  if (!is_voice_enabled()) {
    say("🔇 Voice is muted — skipping TTS");
    return;
  }
  std::string prepared = prepare_one_shot_speech(text);
  say("🔊 Speaking (neural): {}...", prefix_on_boundary(prepared, 80));
  auto& f = flags();
  f.is_speaking = true;
  emit_voice_state(app, "speaking");
  f.set_last_tts_text(lower(prepared));
  const auto ms = one_shot_mute_ms(prepared, f.wake_pending_confirm);
  f.post_speech_quiet_until = epoch_ms() + ms;
  say("🔇 Pre-muting audio for ~{}s during TTS", shortest_seconds(ms));
  std::thread(speaking_thread, std::ref(app), std::move(prepared), std::move(voice)).detach();
}

void speak_text(AppHandle& app, std::string_view text) { speak_text_with_voice_override(app, text, get_configured_voice()); }

SentenceSender speak_streaming(AppHandle& app) {
  auto channel = std::make_shared<TextChannel>();
  try {
    std::thread(player_thread, std::ref(app), channel, get_configured_voice()).detach();
  } catch (const std::system_error& e) {
    // Without a player the reply is shown but not spoken.
    say("⚠️ Could not start speaking: {}", e.what());
    channel->drop_receiver();
  }
  return SentenceSender(channel);
}

void stop_speaking_public(AppHandle& app) {
  end_speaking_flag();
  emit_text(app, "speaking-ended", "stopped");
  emit_voice_state(app, "listening");
  say("🔇 Speech stopped by mute toggle");
}

Speaker& speaker() {
  static RealSpeaker real;
  Speaker* s = g_speaker.load();
  return s ? *s : real;
}

namespace testing {
void set_speaker(Speaker* s) { g_speaker = s; }
}  // namespace testing

}  // namespace korv::voice
