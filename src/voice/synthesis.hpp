#pragma once
// Text to an mp3 file: edge-tts run by a Python interpreter (preferably the
// one the application carries in `bundled-python`), or, for voice ids
// "eleven:…" and "azure:…", the premium voices that the local bridge renders.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <memory>

#include "core/process.hpp"
#include "core/result.hpp"

namespace korv {
class ScopedSpill;
}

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
// mp3 at `path`. The text never rides on the command line, which every
// local user may read: it goes through a private file ("--file"), removed
// when `text_file` goes, so it lives until the child has ended. The voice,
// the caller's too, is named "voiceId" in a refusal; a text holding a NUL
// byte is refused as "text holds a NUL byte" (it would be cut short there).
// Python never takes a module from the folder the child starts in
// (PYTHONSAFEPATH), and the bundled interpreter runs isolated ("-I": no
// user site, no PYTHON* variables).
struct EdgeTtsChild {
  process::SpawnOptions options;
  std::shared_ptr<const ScopedSpill> text_file;
};
Result<EdgeTtsChild> edge_tts(std::string python, std::string_view voice, std::string_view rate, std::string_view text,
                              const std::filesystem::path& path);
// The interpreter `python` with the arguments after it: isolated when it is
// the bundled one (a path), and never importing from its working folder.
process::SpawnOptions python_child(std::string python, std::vector<std::string> args);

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
