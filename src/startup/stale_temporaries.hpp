#pragma once
// Start-up clean-up of temporaries that a crash or a kill left behind: the
// atomic writer's siblings in the data folder that no writer holds, those of
// the saves recorded as pending that died (beside a file of the user's, a
// backup archive, an avatar), and, in
// the temporary folder, staged OAuth credentials and spilled arguments whose
// process is gone. Only our own names are looked at; another program's files
// are never touched, nor files of another user.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace korv::startup {

// The data folder of the home folder and the temporary folder. Never fails.
void remove_stale_temporaries();
// The same for given folders.
void remove_stale_temporaries(const std::filesystem::path& data_dir, const std::filesystem::path& temp_dir);

// A process id in decimal (no sign, no leading zero, above zero); nothing
// otherwise. For the owners' file-name readers.
std::optional<pid_t> parse_process_id(std::string_view digits);
// Only decimal digits, at least one.
bool is_decimal(std::string_view text);

}  // namespace korv::startup
