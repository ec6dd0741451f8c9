#pragma once
// What a transcript means before anything acts on it: the recognizer's sound
// markers and silence hallucinations removed, yes-like and dismissive answers,
// the command after the assistant's name, a likely address of a sleeping
// assistant; and the user's name, the assistant's name and the voice switch
// from the data folder (read anew on every call).
#include <optional>
#include <string>
#include <string_view>

namespace korv::voice {

inline constexpr std::string_view kDefaultAiName = "Quib";

// The cleaned text; empty when the transcript is to be dropped (with a line
// on standard output saying why).
std::string clean_transcript(std::string_view text);
bool is_affirmation(std::string_view text);
bool is_negative_response(std::string_view text);
// The command after "hey {name}" or "{name}", in its spoken case.
std::optional<std::string> extract_voice_command(std::string_view transcript, std::string_view ai_name);
std::optional<std::string> extract_voice_command(std::string_view transcript);
// `wake_name`: the wake word lower-cased without leading "hey ", trimmed.
bool looks_like_wake_address(std::string_view transcript, std::string_view wake_name);

// The first word after "**Name:**" in "user-profile.md" of the data folder.
std::optional<std::string> get_user_name();
// `aiName` of "config.json" when it is a non-empty text, else "Quib".
std::string get_configured_ai_name();
// `voiceEnabled` of "config.json" when it is a boolean, else true.
bool is_voice_enabled();

}  // namespace korv::voice
