#pragma once
// Text to an mp3 file: edge-tts run by a Python interpreter (preferably the
// one the application carries in `bundled-python`), or, for voice ids
// "eleven:…" and "azure:…", the premium voices that the local bridge renders.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/process.hpp"
#include "core/result.hpp"

namespace korv::voice {

inline constexpr std::string_view kDefaultVoiceId = "en-US-ChristopherNeural";

// True when an mp3 file exists at `path` afterwards. Blocks.
bool tts_generate_mp3(std::string_view text, std::string_view voice, const std::filesystem::path& path);

// The interpreter for edge-tts, found on first use: the bundled one when it
// can import edge_tts, else "python3".
std::string find_python_for_tts();
// `bundled-python/python3` beside the executable, else in the resource folder.
std::optional<std::string> find_bundled_python_main();
inline std::optional<std::string> find_bundled_python() { return find_bundled_python_main(); }

// The edge-tts child that writes `text`, spoken by `voice` at `rate`, to the
// mp3 at `path`: its arguments 3 (the voice) and 7 (the text) are the caller's.
process::SpawnOptions edge_tts(std::string python, std::string_view voice, std::string_view rate, std::string_view text,
                               const std::filesystem::path& path);

// Runs a speech child (edge-tts, its import test) to its end or its
// deadline (25 s): a hung generator must not keep the program speaking, and
// so deaf, for good. At the deadline the child is killed (timed_out).
Result<process::Output> run_speech_child(const process::SpawnOptions& options);
// The deadline of a speech child started now.
process::Deadline speech_deadline();
// "timed out after 25 s", the reason printed for a killed generation.
std::string speech_timeout_text();

// The support desk's spoken answer as mp3 bytes.
Result<std::string> support_desk_audio(std::string_view text);

std::string default_voice_id();
// `voiceId` of "config.json" when it is a non-empty text without a NUL byte,
// else the default.
std::string get_configured_voice();

namespace testing {
// Forgets the interpreter found by find_python_for_tts.
void reset_python_for_tts();
// Replaces the folder of the running executable (nullopt: /proc/self/exe).
void set_executable_dir(std::optional<std::filesystem::path> dir);
// The support voice's time limit (25 s).
void set_support_audio_timeout(std::chrono::milliseconds timeout);
// Every other speech child's deadline (25 s).
void set_speech_timeout(std::chrono::milliseconds timeout);
}  // namespace testing

}  // namespace korv::voice
