#include "audio_fixture.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "core/process.hpp"
#include "voice/audio_device.hpp"

namespace korv::test {

namespace {
void run(const std::string& program, std::vector<std::string> args) {
  auto out = process::run(process::SpawnOptions{.program = program, .args = std::move(args)});
  if (!out || !out->status.success())
    throw std::runtime_error(program + " failed: " + (out ? out->err : out.error()));
}
}  // namespace

std::filesystem::path speech_wav(const std::filesystem::path& dir, const std::string& text, unsigned rate) {
  const auto wav = dir / fmt::format("speech-{}.wav", std::hash<std::string>{}(text + std::to_string(rate)));
  const auto raw = dir / "espeak.wav";
  run("espeak-ng", {"-w", raw.string(), text});
  if (rate == 0) {
    std::filesystem::rename(raw, wav);
  } else {
    run("sox", {raw.string(), "-r", std::to_string(rate), "-c", "1", wav.string()});
  }
  return wav;
}

std::filesystem::path speech_mp3(const std::filesystem::path& dir, const std::string& text) {
  const auto wav = speech_wav(dir, text);
  const auto mp3 = dir / (wav.stem().string() + ".mp3");
  run("lame", {"--quiet", wav.string(), mp3.string()});
  return mp3;
}

std::string speech_pcm16k(const std::filesystem::path& dir, const std::string& text) {
  const auto wav = speech_wav(dir, text);
  const auto raw = dir / "speech16k.raw";
  run("sox", {wav.string(), "-t", "raw", "-r", "16000", "-c", "1", "-e", "signed-integer", "-b", "16", "-L", raw.string()});
  return read_file(raw);
}

AlsaHome::AlsaHome(const std::filesystem::path& home, Options o) {
  if (const char* h = std::getenv("HOME")) old_home_ = h;
  std::string rc;
  if (o.missing_card) {
    rc = "pcm.!default { type hw card 29 }\n";
  } else {
    rc = "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  format \"raw\"\n";
    rc += fmt::format("  file \"{}\"\n", o.played.empty() ? "/dev/null" : o.played.string());
    if (!o.infile.empty()) rc += fmt::format("  infile \"{}\"\n", o.infile.string());
    rc += "}\n";
  }
  write_file(home / ".asoundrc", rc);
  ::setenv("HOME", home.c_str(), 1);
  voice::testing::reload_audio_config();
}

AlsaHome::~AlsaHome() {
  ::setenv("HOME", old_home_.c_str(), 1);
  voice::testing::reload_audio_config();
}

std::vector<short> read_samples(const std::filesystem::path& raw) {
  const std::string bytes = read_file(raw);
  std::vector<short> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

}  // namespace korv::test
