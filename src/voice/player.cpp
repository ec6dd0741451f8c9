#include "voice/player.hpp"

#include <mpg123.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "voice/audio_device.hpp"
#include "voice/speaking.hpp"
#include "voice/voice_log.hpp"

namespace korv::voice {

namespace {

struct Decoder {
  mpg123_handle* handle = nullptr;
  ~Decoder() {
    if (handle) {
      mpg123_close(handle);
      mpg123_delete(handle);
    }
  }
};

}  // namespace

PlaybackOutcome play_mp3(const std::filesystem::path& path, int volume_percent, const std::atomic<bool>* stop) {
  using Kind = PlaybackOutcome::Kind;
  static std::once_flag init;
  std::call_once(init, [] { mpg123_init(); });
  Decoder decoder;
  int err = MPG123_OK;
  decoder.handle = mpg123_new(nullptr, &err);
  if (!decoder.handle) return {Kind::CannotStart, mpg123_plain_strerror(err)};
  // Signed 16-bit output at whatever rate and channel count the file has.
  mpg123_format_none(decoder.handle);
  const long* rates = nullptr;
  std::size_t rate_count = 0;
  mpg123_rates(&rates, &rate_count);
  for (std::size_t i = 0; i < rate_count; ++i)
    mpg123_format(decoder.handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  if (mpg123_open(decoder.handle, path.c_str()) != MPG123_OK) return {Kind::CannotStart, mpg123_strerror(decoder.handle)};
  long rate = 0;
  int channels = 0, encoding = 0;
  if (mpg123_getformat(decoder.handle, &rate, &channels, &encoding) != MPG123_OK)
    return {Kind::Failed, mpg123_strerror(decoder.handle)};
  auto device = PlaybackDevice::open_default(static_cast<unsigned>(rate), static_cast<unsigned>(channels));
  if (!device) return {Kind::CannotStart, device.error()};

  const int volume = std::clamp(volume_percent, 0, 100);
  std::vector<unsigned char> buffer(mpg123_outblock(decoder.handle));
  for (;;) {
    if (stop && *stop) return {};
    std::size_t done = 0;
    const int rc = mpg123_read(decoder.handle, buffer.data(), buffer.size(), &done);
    if (done > 0) {
      auto* samples = reinterpret_cast<std::int16_t*>(buffer.data());
      const std::size_t count = done / sizeof(std::int16_t);
      if (volume != 100)
        for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>(samples[i] * volume / 100);
      if (auto written = (*device)->write(std::span<const std::int16_t>(samples, count)); !written)
        return {Kind::Failed, written.error()};
    }
    if (rc == MPG123_DONE) break;
    if (rc == MPG123_NEW_FORMAT) continue;  // the format was fixed above; mpg123 keeps it
    if (rc != MPG123_OK) return {Kind::Failed, mpg123_strerror(decoder.handle)};
  }
  if (auto drained = (*device)->drain(); !drained) return {Kind::Failed, drained.error()};
  return {};
}

void tts_play_mp3(const std::filesystem::path& path) {
  const auto outcome = play_mp3(path, configured_volume());
  switch (outcome.kind) {
    case PlaybackOutcome::Kind::CannotStart: say("❌ Failed to play audio: {}", outcome.error); break;
    case PlaybackOutcome::Kind::Failed: say("⚠️ Playback error: {}", outcome.error); break;
    case PlaybackOutcome::Kind::Finished: say("✅ Finished speaking"); break;
  }
}

}  // namespace korv::voice
