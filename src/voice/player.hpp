#pragma once
// mp3 playback on the default audio output: decoded with libmpg123, scaled to
// the volume, played to the end.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

namespace korv::voice {

struct PlaybackOutcome {
  enum class Kind { Finished, CannotStart, Failed } kind = Kind::Finished;
  std::string error;
};

// Plays the file at `volume_percent` (0 to 100) and returns when it has
// ended, or, once `stop` is set, after the block being written (Finished).
PlaybackOutcome play_mp3(const std::filesystem::path& path, int volume_percent,
                         const std::atomic<bool>* stop = nullptr);
// Plays at the configured volume and prints how it went.
void tts_play_mp3(const std::filesystem::path& path);

}  // namespace korv::voice
