#pragma once
// Sound for the voice tests: speech made with espeak-ng (and lame for mp3),
// and the audio library's default devices pointed at files through an
// .asoundrc in a home folder of the test's own.
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace korv::test {

// A WAV file of the text spoken by espeak-ng, resampled by sox when `rate` is set.
std::filesystem::path speech_wav(const std::filesystem::path& dir, const std::string& text, unsigned rate = 0);
std::filesystem::path speech_mp3(const std::filesystem::path& dir, const std::string& text);
// Raw 16 kHz mono signed 16-bit samples of the text.
std::string speech_pcm16k(const std::filesystem::path& dir, const std::string& text);

// Sets HOME to `home` while it lives, with an .asoundrc whose default
// playback goes to `played` (raw) and whose capture reads `infile`
// (nothing: silence); `missing_card` makes the default device one that
// does not exist.
class AlsaHome {
 public:
  struct Options {
    std::filesystem::path played;
    std::filesystem::path infile;
    bool missing_card = false;
  };
  AlsaHome(const std::filesystem::path& home, Options options);
  ~AlsaHome();

 private:
  std::string old_home_;
};

// The signed 16-bit samples of a raw file.
std::vector<short> read_samples(const std::filesystem::path& raw);

}  // namespace korv::test
