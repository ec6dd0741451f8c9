#pragma once
// The places the surroundings name: HOME, USERPROFILE, APPDATA, LOCALAPPDATA,
// ProgramData, the XDG_* folders and the program's own KORV_DATA_DIR. What
// the program keeps there it reads, writes, runs and removes as the user's
// own, so such a place counts only when it is absolute (a relative one, a
// Windows-form "C:\..." among them, names something below the working folder,
// which may be anyone's) and it and every folder on its walk are this user's
// or root's and writable by no one else: the rule of the trusted search
// (core/trusted_programs.hpp). One not there yet counts when the nearest
// folder above it that is there passes. A place that fails is passed over with a line
// on standard error saying why, and the reader goes on as with the variable
// unset. Judged at every use, never kept.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korv::places {

// Whether `name` is one of those variables (every XDG base folder counts).
// A child inherits one only when it passes: the places it names reach no
// program of ours that would take them as the user's otherwise.
bool is_place_variable(std::string_view name);

// Why `value` may not be taken for a place, nothing when it may.
std::optional<std::string> place_refusal(std::string_view value);

// The place `value` of `variable` names, when it passes; an empty or absent
// value is none, silently, and one refused is none with the line
// "[Places] {variable} passed over: {value}: {reason}" (once for each value).
std::optional<std::filesystem::path> judged_place(std::string_view variable, std::optional<std::string_view> value);

// The same for the variable as this process's environment holds it.
std::optional<std::filesystem::path> named_place(const char* variable);

}  // namespace korv::places
