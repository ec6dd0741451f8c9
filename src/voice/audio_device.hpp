#pragma once
// Our small layer over the platform's audio library (ALSA): the default
// output for playback and the default input for capture. Tests point the
// default devices elsewhere with an .asoundrc in the test home folder.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace korv::voice {

// Interleaved signed 16-bit output to the default device.
class PlaybackDevice {
 public:
  static Result<std::unique_ptr<PlaybackDevice>> open_default(unsigned rate, unsigned channels);
  ~PlaybackDevice();
  Status write(std::span<const std::int16_t> interleaved);
  // Waits until everything written has been played.
  Status drain();

 private:
  explicit PlaybackDevice(void* pcm, unsigned channels) : pcm_(pcm), channels_(channels) {}
  void* pcm_;
  unsigned channels_;
};

struct InputConfig {
  unsigned channels = 1;
  unsigned sample_rate = 16000;
  std::string describe() const;
};

struct InputDevice {
  std::string name;
  bool is_default = false;
};

// The capture devices the audio library lists (nothing when it cannot list them).
std::vector<InputDevice> list_input_devices();

// 32-bit float capture from the default input device on a thread of its own;
// each block of interleaved samples goes to the data callback, failures to the
// error callback. Stopping joins the thread and closes the device.
class CaptureDevice {
 public:
  using DataCallback = std::function<void(std::span<const float> interleaved)>;
  using ErrorCallback = std::function<void(const std::string& error)>;
  // "No input device available" when the default input cannot be opened.
  static Result<std::unique_ptr<CaptureDevice>> open_default();
  ~CaptureDevice();
  const InputConfig& config() const { return config_; }
  const std::string& name() const { return name_; }
  Status start(DataCallback on_data, ErrorCallback on_error);
  void stop();

 private:
  CaptureDevice(void* pcm, InputConfig config, std::string name, unsigned long period)
      : pcm_(pcm), config_(config), name_(std::move(name)), period_(period) {}
  void run();
  void* pcm_;
  InputConfig config_;
  std::string name_;
  unsigned long period_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

namespace testing {
// Drops the audio library's cached configuration, so the next device opened
// reads the current home folder's .asoundrc.
void reload_audio_config();
}  // namespace testing

}  // namespace korv::voice
