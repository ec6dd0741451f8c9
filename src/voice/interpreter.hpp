#pragma once
// One spoken command handled completely: home navigation, a section or view
// to open, the hearing check, or a spoken conversation with the assistant
// (live weather first when asked; the bridge's streamed voice chat, else one
// call of the Node program).
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "home_navigation/home_navigation.hpp"

namespace korv::voice {

// Runs on the caller's thread until the command has been handled.
void process_voice_command(AppHandle& app, std::string_view command);

// The exchange shown in the chat panel ("voice-chat-message").
void emit_chat(AppHandle& app, std::string_view user, std::string_view reply);

// The home target a command names, at its start or after a sentence end or
// a conjunction.
std::optional<home_navigation::HomeNavigationMatch> match_spoken_navigation(std::string_view command,
                                                                         std::string_view ai_name);
// Lower-cased, every character but ASCII letters and digits a blank, words
// joined by single blanks.
std::string normalized_voice_command(std::string_view text);
// The spoken location of a weather question, if any.
std::optional<std::string> weather_location(std::string_view lowered_command);
// The weather service path of a location: "/" and the location with blanks
// as "+" and every other byte but unreserved ones percent-encoded.
std::string weather_path(std::string_view location);
// Whether the command asks for tools (an action phrase).
bool has_action_phrase(std::string_view lowered_command);
// Whether a reply offered to act.
bool offers_action(std::string_view lowered_reply);

}  // namespace korv::voice
