#pragma once
// The wallet's command-line tool (`awal`, an npm package) and its Electron
// companion app, which the tool needs running. Both follow the tool's Windows
// installation (npm's folder under APPDATA, the companion under LOCALAPPDATA,
// `cmd`, `where`, `tasklist`, a lock file under C:\tmp); on a Linux desktop
// these are absent and every wallet command answers the installation hint.
// Only absolute APPDATA / LOCALAPPDATA folders are looked in, so a relative
// or empty one never runs a script from the working folder.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/process.hpp"
#include "core/result.hpp"

namespace korv::trading::wallet_tool {

inline constexpr std::string_view kCompanionMissing =
    "awal companion app not found. Please install the Windows-compatible release: npm install -g awal@2.0.3";
// The companion's lock file, holding its process id, as the Windows
// installation names it. That name is never looked up below the working
// folder: on Linux "C:\\tmp" stands for XDG_RUNTIME_DIR (when it passes the
// rule for places the surroundings name), and without it there is no lock.
inline constexpr std::string_view kLockFile = "C:\\tmp\\payments-mcp-ui.lock";
// Where that file is looked for on Linux.
std::optional<std::filesystem::path> companion_lock_file();

// The search path handed to the tool and the companion: the Node runtime's
// folder, ";", then PATH, unless PATH holds that folder already.
std::string awal_env_path();

// How a home folder splits into HOMEDRIVE and HOMEPATH.
std::pair<std::string, std::string> home_drive_and_path(std::string_view user_profile);

// A tool command not yet started; `through_cmd` when the command interpreter
// runs it (user values are then quoted for it).
struct ToolCommand {
  process::SpawnOptions spawn;
  bool through_cmd = false;
  // Appends a value the user typed, so that the tool receives it unchanged.
  void add_user_value(const std::string& value);
};
ToolCommand awal_cmd();

// One argument quoted for `cmd /c`: the C runtime's quoting, then every
// character the interpreter acts on behind a caret.
std::string quote_for_cmd(std::string_view value);

struct CompanionLocation {
  std::string executable;
  std::string script;
};
std::optional<CompanionLocation> find_awal_companion();

// The process id the lock file names, when it reads as one.
std::optional<std::uint32_t> parse_lock_pid(std::string_view text);
// Whether `tasklist` CSV output lists this process id as a whole field.
bool tasklist_lists_pid(std::string_view output, std::uint32_t pid);
bool awal_companion_running();

// Succeeds once the companion runs, starting it if need be (30 s to show up,
// then 10 s to settle).
Status ensure_awal_companion();

// Multiplies the companion's waits (tests run them scaled down); 1 restores them.
void set_wait_scale_for_testing(double scale);

// The wallet commands.
Result<std::string> awal_check_auth();
Result<std::string> awal_auth_login(const std::string& email);
Result<std::string> awal_auth_verify(const std::string& flow_id, const std::string& otp);
Result<std::string> awal_auth_logout();
Result<std::string> awal_balance_address();

// The first sign-in flow id (lower-case hex 8-4-4-4-12) in the tool's
// output, line by line.
std::optional<std::string> find_flow_id(std::string_view output);

}  // namespace korv::trading::wallet_tool
