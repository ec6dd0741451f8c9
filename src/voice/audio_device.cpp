#include "voice/audio_device.hpp"

#include <alsa/asoundlib.h>

#include <chrono>

#include <fmt/format.h>

#include "core/store_door.hpp"

namespace korv::voice {

namespace {

snd_pcm_t* as_pcm(void* p) { return static_cast<snd_pcm_t*>(p); }

std::string alsa_error(int code) { return snd_strerror(code); }

}  // namespace

// ---- playback ----

Result<std::unique_ptr<PlaybackDevice>> PlaybackDevice::open_default(unsigned rate, unsigned channels) {
  // Long work (a preview, a spoken text) opens the device as a short change.
  store_door::ShortChange opening(Store::Voice);
  store_door::change(Store::Voice);
  snd_pcm_t* pcm = nullptr;
  if (int rc = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0); rc < 0) return fail(alsa_error(rc));
  if (int rc = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, channels, rate, 1, 200'000);
      rc < 0) {
    snd_pcm_close(pcm);
    return fail(alsa_error(rc));
  }
  return std::unique_ptr<PlaybackDevice>(new PlaybackDevice(pcm, channels));
}

PlaybackDevice::~PlaybackDevice() { snd_pcm_close(as_pcm(pcm_)); }

Status PlaybackDevice::write(std::span<const std::int16_t> interleaved) {
  std::size_t frames = interleaved.size() / channels_;
  const std::int16_t* at = interleaved.data();
  while (frames > 0) {
    snd_pcm_sframes_t n = snd_pcm_writei(as_pcm(pcm_), at, frames);
    if (n < 0) n = snd_pcm_recover(as_pcm(pcm_), static_cast<int>(n), 1);
    if (n < 0) return fail(alsa_error(static_cast<int>(n)));
    frames -= static_cast<std::size_t>(n);
    at += static_cast<std::size_t>(n) * channels_;
  }
  return {};
}

Status PlaybackDevice::drain() {
  if (int rc = snd_pcm_drain(as_pcm(pcm_)); rc < 0) return fail(alsa_error(rc));
  return {};
}

// ---- capture ----

std::string InputConfig::describe() const {
  return fmt::format("{} channel(s), {} Hz, 32-bit float", channels, sample_rate);
}

std::vector<InputDevice> list_input_devices() {
  store_door::read(Store::Voice);
  std::vector<InputDevice> out;
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0) return out;
  for (void** h = hints; *h; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* io = snd_device_name_get_hint(*h, "IOID");
    if (name && (!io || std::string_view(io) == "Input"))
      out.push_back({name, std::string_view(name) == "default"});
    free(name);
    free(io);
  }
  snd_device_name_free_hint(hints);
  return out;
}

Result<std::unique_ptr<CaptureDevice>> CaptureDevice::open_default() {
  store_door::ShortChange opening(Store::Voice);
  store_door::change(Store::Voice);
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, 0) < 0) return fail("No input device available");
  auto give_up = [&](std::string_view what) {
    snd_pcm_close(pcm);
    return fail(std::string(what));
  };
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  if (snd_pcm_hw_params_any(pcm, hw) < 0) return give_up("Failed to get input config");
  // The device's preferred configuration: float samples, two channels when it
  // has them, 48 kHz or the nearest rate it supports.
  unsigned channels = 2, rate = 48000;
  if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
      snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_FLOAT) < 0 ||
      snd_pcm_hw_params_set_channels_near(pcm, hw, &channels) < 0 ||
      snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr) < 0)
    return give_up("Failed to get input config");
  snd_pcm_uframes_t period = rate / 50;  // 20 ms blocks
  snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
  if (int rc = snd_pcm_hw_params(pcm, hw); rc < 0) {
    snd_pcm_close(pcm);
    return fail("Failed to build input stream: {}", alsa_error(rc));
  }
  snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
  const char* name = snd_pcm_name(pcm);
  return std::unique_ptr<CaptureDevice>(
      new CaptureDevice(pcm, InputConfig{channels, rate}, name ? name : "", period ? period : rate / 50));
}

CaptureDevice::~CaptureDevice() {
  stop();
  snd_pcm_close(as_pcm(pcm_));
}

Status CaptureDevice::start(DataCallback on_data, ErrorCallback on_error) {
  on_data_ = std::move(on_data);
  on_error_ = std::move(on_error);
  if (int rc = snd_pcm_start(as_pcm(pcm_)); rc < 0 && rc != -EBADFD) {
    // Some plugins start on the first read; anything else is a real failure.
    if (snd_pcm_state(as_pcm(pcm_)) != SND_PCM_STATE_PREPARED) return fail("Failed to start input stream: {}", alsa_error(rc));
  }
  thread_ = std::thread([this] { run(); });
  return {};
}

void CaptureDevice::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void CaptureDevice::run() {
  std::vector<float> block(period_ * config_.channels);
  // Devices that deliver faster than real time (files, the null device) are
  // paced to the sample clock, so the detector sees speech at its own speed.
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t frames_read = 0;
  while (!stopping_) {
    snd_pcm_sframes_t n = snd_pcm_readi(as_pcm(pcm_), block.data(), period_);
    if (n < 0) {
      on_error_(alsa_error(static_cast<int>(n)));
      if (snd_pcm_recover(as_pcm(pcm_), static_cast<int>(n), 1) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    if (n == 0) continue;
    on_data_(std::span<const float>(block.data(), static_cast<std::size_t>(n) * config_.channels));
    frames_read += static_cast<std::uint64_t>(n);
    const auto due = started + std::chrono::microseconds(frames_read * 1'000'000 / config_.sample_rate);
    if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
  }
}

namespace testing {
void reload_audio_config() { snd_config_update_free_global(); }
}  // namespace testing

}  // namespace korv::voice
