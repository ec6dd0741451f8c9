#pragma once
// Start-up clean-up of temporaries that a crash or a kill left behind: the
// atomic writer's siblings in the data folder that no writer holds, those of
// the saves recorded as pending that died (beside a file of the user's, a
// backup archive, an avatar), and, in
// the temporary folder, staged OAuth credentials and spilled arguments whose
// process is gone. Only our own names are looked at; another program's files
// are never touched, nor files of another user.
#include <filesystem>

namespace korv::startup {

// The data folder of the home folder and the temporary folder. Never fails.
void remove_stale_temporaries();
// The same for given folders.
void remove_stale_temporaries(const std::filesystem::path& data_dir, const std::filesystem::path& temp_dir);

}  // namespace korv::startup
