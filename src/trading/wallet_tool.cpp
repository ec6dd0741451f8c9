/*
 * Runs the wallet's command-line tool as child processes and turns what it prints into plain text
 * results or errors. Each wallet command first calls ensure_awal_companion, which checks the lock
 * file's process id against `tasklist` and launches the companion when that finds nothing. After
 * that run_tool has awal_cmd choose how to start the tool, appends the arguments and captures both
 * output streams. Sign-in takes two calls: login hands back a flow id or a pending marker, and
 * verify takes that text along with the one-time code. Whether the user is signed in is asked of
 * the tool afresh; the wait scale is the only state kept here.
 */
#include "trading/wallet_tool.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/surrounding_places.hpp"
#include "core/bounded_read.hpp"
#include "core/unicode_space.hpp"
#include "core/utf8_text.hpp"
#include "data/data_folder.hpp"
#include "node/node_location.hpp"

namespace korv::trading::wallet_tool {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Scales the polling pauses and the start deadline alike, so their proportion holds. Atomic
// because one thread may set it while another is waiting.
std::atomic<double> g_wait_scale{1.0};

// An unset variable, or one that is not valid UTF-8, reads as "".
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !utf8::is_valid_utf8(value)) return {};
  return value;
}

// A folder the variable names, when it passes the rule for places the
// surroundings name (and is UTF-8).
std::optional<fs::path> absolute_folder(const char* name) {
  const std::string value = env_text(name);
  return places::judged_place(name, value);
}

// Looks at the entry itself without following a last link, so a dangling link counts as present.
// With the error code form, a folder that cannot be searched reads as absent instead of throwing.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string path_text(const fs::path& p) { return utf8::utf8_lossy(p.string()); }

using unicode::trimmed;

// The first line of `where awal`, when it found one.
std::optional<std::string> where_awal() {
  process::SpawnOptions o{.program = "where", .args = {"awal"}};
  o.stderr_mode = process::Stdio::Null;
  auto out = process::run(o);
  if (!out || !out->status.success()) return std::nullopt;
  std::string text = utf8::utf8_lossy(out->out);
  // `where` prints one match per line and the first wins: "C:\a\awal\r\nC:\a\awal.cmd\r\n" gives
  // "C:\a\awal". Without a "\n" the whole text is taken.
  std::string line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.pop_back();
  line = trimmed(line);
  if (line.empty()) return std::nullopt;
  return line;
}

// The variables both children get, in this order.
// USERPROFILE as the tool gets it, and its HOME: the profile folder (an
// absolute USERPROFILE, else the home folder), never a relative or empty
// text, which the tool would take below its working folder.
std::string profile_text() {
  auto profile = data::profile_folder();
  return profile ? path_text(*profile) : std::string();
}

void add_common_env(process::Environment& env, const std::string& search_path) {
  const std::string profile = profile_text();
  const std::string temp = env_text("TEMP");
  env.set["PATH"] = search_path;
  // Passed on only as places that pass the rule (else empty, as unset), so
  // the tool never looks for its files where another user may have put them.
  env.set["APPDATA"] = path_text(absolute_folder("APPDATA").value_or(fs::path()));
  env.set["LOCALAPPDATA"] = path_text(absolute_folder("LOCALAPPDATA").value_or(fs::path()));
  env.set["USERPROFILE"] = profile;
  env.set["HOME"] = profile;
  env.set["TEMP"] = temp;
  // Both names get the value of TEMP; a TMP of this process's own is not consulted.
  env.set["TMP"] = temp;
}

// Lines split at "\n", a "\r" before it dropped; a last piece without "\n" is a line too.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The pieces are views into the caller's text, which must outlive them. Empty input gives one
  // empty line, and text ending in "\n" gives an empty last piece, so callers must cope with empty
  // lines.
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      lines.push_back(line);
      return lines;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
}

void pause(std::chrono::milliseconds d) {
  // The product is a fractional count of milliseconds. Casting to microseconds keeps short scaled
  // waits alive: 500 ms at scale 0.001 is 500 µs, where whole milliseconds would round down to no
  // wait at all.
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(d * g_wait_scale.load()));
}

}  // namespace

std::string awal_env_path() {
  const std::string node = node::find_node_on_system(node::LocationInputs::from_process());
  const std::string folder = path_text(fs::path(node).parent_path());
  const std::string path = env_text("PATH");
  // An empty folder, from a Node path with no parent, is found in any text, so PATH then comes
  // back unchanged rather than with a bare ";" in front.
  if (path.find(folder) != std::string::npos) return path;
  return folder + ";" + path;
}

// Splits at the first backslash, which stays with the path: "C:\Users\me" gives "C:" and
// "\Users\me". Text without one, such as "/home/me" or "", is taken whole as the path under "C:".
std::pair<std::string, std::string> home_drive_and_path(std::string_view profile) {
  auto slash = profile.find('\\');
  if (slash == std::string_view::npos) return {"C:", std::string(profile)};
  return {std::string(profile.substr(0, slash)), std::string(profile.substr(slash))};
}

void ToolCommand::add_user_value(const std::string& value) {
  // Quoting is undone by the interpreter and the C runtime behind it. When Node is started
  // directly no interpreter strips the carets, so the plain value must be passed. This reads
  // `through_cmd`, which therefore has to be set before any user value is added.
  spawn.args.push_back(through_cmd ? quote_for_cmd(value) : value);
}

std::string quote_for_cmd(std::string_view value) {
  // The C runtime's rules: backslashes count only before a quote.
  std::string quoted = "\"";
  // Length of the run of backslashes not yet written; how many go out depends on the character
  // that follows.
  std::size_t backslashes = 0;
  for (char c : value) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Each pending backslash is doubled and one more escapes the quote. For a\"b one is pending,
    // so 1 * 2 + 1 = 3 are written before the quote, giving "a\\\"b" with the outer quotes.
    if (c == '"') quoted.append(backslashes * 2 + 1, '\\');
    else quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // A trailing run meets the closing quote added next, so it is doubled; otherwise a value ending
  // in one backslash would escape that quote and run on into the next argument.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  // Then the interpreter's own characters, quotes included, behind "^".
  std::string out;
  // With its quotes behind carets too, the interpreter never enters its quoted state, in which a
  // caret would be an ordinary character. The value a b ends up as ^"a^ b^".
  for (char c : quoted) {
    if (std::string_view("()[]%!^\"`<>&|;, *?").find(c) != std::string_view::npos) out += '^';
    out += c;
  }
  return out;
}

ToolCommand awal_cmd() {
  const auto [drive, home_path] = home_drive_and_path(profile_text());
  const std::string node = node::find_node_on_system(node::LocationInputs::from_process());
  const auto appdata = absolute_folder("APPDATA");

  ToolCommand c;
  // The order matters: running the package's script under Node comes first because it needs no
  // interpreter and no quoting. The npm wrapper, a match on the search path and npx follow, and
  // each of these goes through `cmd`.
  if (appdata && entry_exists(*appdata / "npm" / "node_modules" / "awal" / "dist" / "index.js")) {
    c.spawn.program = node;
    c.spawn.args = {path_text(*appdata / "npm" / "node_modules" / "awal" / "dist" / "index.js")};
  } else if (appdata && entry_exists(*appdata / "npm" / "awal.cmd")) {
    c.spawn.program = "cmd";
    c.spawn.args = {"/c", path_text(*appdata / "npm" / "awal.cmd")};
    c.through_cmd = true;
  } else if (auto found = where_awal()) {
    c.spawn.program = "cmd";
    c.spawn.args = {"/c", *found};
    c.through_cmd = true;
  } else {
    // npx runs the installed package only, never one from the registry.
    c.spawn.program = "cmd";
    c.spawn.args = {"/c", "npx", "--no-install", "awal"};
    c.through_cmd = true;
  }
  add_common_env(c.spawn.env, awal_env_path());
  c.spawn.env.set["HOMEDRIVE"] = drive;
  c.spawn.env.set["HOMEPATH"] = home_path;
  // With no input attached, a prompt from the tool meets end of input instead of waiting for an
  // answer nobody can type.
  c.spawn.stdin_mode = process::Stdio::Null;
  c.spawn.stdout_mode = process::Stdio::Pipe;
  c.spawn.stderr_mode = process::Stdio::Pipe;
  // The tool is left to finish what it does when the program quits (as the
  // companion is); a run that ends first is reaped by its wait.
  c.spawn.dies_with_program = false;
  return c;
}

std::optional<CompanionLocation> find_awal_companion() {
  const auto local = absolute_folder("LOCALAPPDATA");
  if (!local) return std::nullopt;
  // "awal-nodejs" is preferred over "awal" when both are installed. A folder counts only if it
  // holds both the Electron program and the script, so a half-removed installation is passed over.
  for (const char* name : {"awal-nodejs", "awal"}) {
    const fs::path server = *local / name / "Data" / "server";
    const fs::path exe = server / "node_modules" / "electron" / "dist" / "electron.exe";
    const fs::path script = server / "bundle-electron.js";
    if (entry_exists(exe) && entry_exists(script)) return CompanionLocation{path_text(exe), path_text(script)};
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_lock_pid(std::string_view text) {
  std::string_view s = unicode::trim_unicode_space(text);
  if (s.starts_with('+')) s.remove_prefix(1);
  // Requiring digits throughout refuses "", "+", "+-5" and "12a", while " +4321\n" has already
  // been cut down to "4321".
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  // Digits alone can still be too large: 4294967296 does not fit 32 bits, from_chars reports it,
  // and no process id is returned.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return pid;
}

bool tasklist_lists_pid(std::string_view output, std::uint32_t pid) {
  const std::string wanted = std::to_string(pid);
  // Each line is CSV: "name","pid","session","number","memory".
  for (std::string_view line : split_lines(output)) {
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i <= line.size(); ++i) {
      // One comma is imagined past the end of the line, so the last field is closed and compared
      // by the same branch as the others.
      const char c = i < line.size() ? line[i] : ',';
      // Inside quotes a doubled quote stands for one literal quote and does not end the field.
      if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        // Comparing whole fields keeps 123 from matching "1234". Commas inside quotes do not
        // split, so a memory column of "12,345 K" does not match process 12.
        if (trimmed(field) == wanted) return true;
        field.clear();
      } else {
        field += c;
      }
    }
  }
  return false;
}

std::optional<fs::path> companion_lock_file() {
  auto runtime = places::named_place("XDG_RUNTIME_DIR");
  if (!runtime) return std::nullopt;
  // Takes what follows the last backslash, "payments-mcp-ui.lock", so the file name is written
  // down in one place only.
  const std::string_view name = kLockFile.substr(kLockFile.rfind('\\') + 1);
  return *runtime / name;
}

// Each step that fails, from finding the lock file to running `tasklist`, answers false. To
// ensure_awal_companion that means "start it", so false covers "could not tell" as well as "not
// running".
bool awal_companion_running() {
  const auto lock = companion_lock_file();
  if (!lock) return false;
  // A 32-bit process id has at most ten digits, so 64 bytes leave ample room for a sign and white
  // space.
  auto text = files::read_regular_file(*lock, 64, files::LastLink::Refuse);
  if (!text || !utf8::is_valid_utf8(*text)) return false;
  auto pid = parse_lock_pid(*text);
  if (!pid) return false;
  process::SpawnOptions o{.program = "tasklist", .args = {"/FI", fmt::format("PID eq {}", *pid), "/NH", "/FO", "CSV"}};
  o.stderr_mode = process::Stdio::Null;
  auto out = process::run(o);
  if (!out) return false;
  // The listing itself decides, not the exit status: `tasklist` also succeeds when its filter
  // matches no process and then prints a notice instead of a row. A lock file left by an ended
  // companion is thus not taken for a running one.
  return tasklist_lists_pid(utf8::utf8_lossy(out->out), *pid);
}

Status ensure_awal_companion() {
  // A companion found running is used at once, without the settling pause a fresh start gets.
  if (awal_companion_running()) return {};
  auto where = find_awal_companion();
  if (!where) return fail(std::string(kCompanionMissing));

  process::SpawnOptions o{.program = where->executable, .args = {where->script}};
  const fs::path script_folder = fs::path(where->script).parent_path();
  // Without a folder in the script's path, a folder of ours: never the
  // program's working folder.
  if (!script_folder.empty()) o.cwd = script_folder;
  add_common_env(o.env, awal_env_path());
  o.env.set["STARTED_BY_CLI"] = "true";
  o.env.set["WALLET_STANDALONE"] = "true";
  o.stdin_mode = process::Stdio::Inherit;
  o.stdout_mode = process::Stdio::Inherit;
  o.stderr_mode = process::Stdio::Inherit;
  o.dies_with_program = false;
  auto child = process::spawn(o);
  if (!child) return fail("Failed to launch awal companion: {}", child.error());
  // Let go: the companion outlives this program. A thread of its own reaps
  // it should it end while we still run.
  std::thread([child = std::move(*child)] { (void)child->wait(); }).detach();

  // Scaling by a double gives fractional seconds, which must be cast back to the clock's own unit
  // before they can form a time point of that clock.
  const auto deadline = process::Clock::now() +
                        std::chrono::duration_cast<process::Clock::duration>(30s * g_wait_scale.load());
  while (true) {
    // Tested before the deadline, so even a scale of 0 gets one look. The settling pause is not
    // counted against the deadline: at scale 1 a start can take about 40 seconds in all.
    if (awal_companion_running()) {
      pause(10s);
      return {};
    }
    if (process::Clock::now() >= deadline) return fail("awal companion didn't start within 30 seconds");
    pause(500ms);
  }
}

void set_wait_scale_for_testing(double scale) { g_wait_scale.store(scale); }

namespace {

// One finished run of the tool. `ok` tells only whether it exited with success; a tool that could
// not be run at all is an error of run_tool instead.
struct Run {
  bool ok = false;
  std::string out, err;
  // Standard error trimmed, else standard output trimmed.
  std::string detail() const {
    std::string e = trimmed(err);
    return e.empty() ? trimmed(out) : e;
  }
};

struct Arg {
  // Converts implicitly so that fixed words can stand bare in an argument list. A std::string does
  // not convert, which forces values through user(); passing one by c_str() would mark it as fixed
  // and leave it unquoted for the interpreter.
  Arg(const char* fixed) : text(fixed) {}
  Arg(std::string value, bool typed) : text(std::move(value)), user(typed) {}
  std::string text;
  bool user = false;  // typed by the user: quoted for the interpreter
};
using Args = std::vector<Arg>;

Result<Run> run_tool(const Args& args) {
  // Built anew for each run, so a tool installed or removed while the program runs is noticed by
  // the next command.
  ToolCommand c = awal_cmd();
  for (const auto& a : args) {
    if (a.user) c.add_user_value(a.text);
    else c.spawn.args.push_back(a.text);
  }
  auto out = process::run(c.spawn);
  if (!out) return fail(std::move(out.error()));
  return Run{out->status.success(), utf8::utf8_lossy(out->out), utf8::utf8_lossy(out->err)};
}

Arg user(const std::string& s) { return Arg{s, true}; }

// The first run, and when it failed and an older form exists, that one.
Result<Run> run_with_fallback(const Args& args, std::string_view start_failed, const std::optional<Args>& legacy,
                              std::string_view legacy_failed) {
  auto first = run_tool(args);
  if (!first) return fail("{}{}", start_failed, first.error());
  // Only a run that started and exited with failure is retried in the older form; one that could
  // not start is reported at once. After a retry the second result replaces the first, so the
  // error detail shown comes from the older form.
  if (first->ok || !legacy) return first;
  auto second = run_tool(*legacy);
  if (!second) return fail("{}{}", legacy_failed, second.error());
  return second;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::optional<std::string> flow_id_in(std::string_view line) {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  // 36 is the 32 digits plus 4 dashes. Every start position is tried, so "id=" before the id does
  // no harm, and the bound keeps `i` inside the line; lines shorter than 36 are skipped.
  for (std::size_t at = 0; at + 36 <= line.size(); ++at) {
    std::size_t i = at;
    bool ok = true;
    for (std::size_t g = 0; g < 5 && ok; ++g) {
      for (std::size_t k = 0; k < kGroups[g] && ok; ++k) ok = is_hex(line[i++]);
      if (ok && g < 4) ok = line[i++] == '-';
    }
    if (ok) return std::string(line.substr(at, 36));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_flow_id(std::string_view output) {
  for (std::string_view line : split_lines(output)) {
    if (auto id = flow_id_in(line)) return id;
  }
  return std::nullopt;
}

Result<std::string> awal_check_auth() {
  if (auto ready = ensure_awal_companion(); !ready) return fail(std::move(ready.error()));
  auto run = run_with_fallback({"status", "--json"}, "Failed to run awal status: ", Args{"status"},
                               "Failed to run legacy awal status: ");
  if (!run) return fail(std::move(run.error()));
  if (!run->ok) return fail("Coinbase wallet status failed: {}", run->detail());
  // The value at "/auth/authenticated", when it is a boolean.
  if (auto doc = json::parse(run->out); doc && doc->is_object()) {
    // Each level is checked for presence and type before use, so output of another shape falls
    // through to the text search below instead of throwing.
    auto auth = doc->find("auth");
    if (auth != doc->end() && auth->is_object()) {
      auto flag = auth->find("authenticated");
      if (flag != auth->end() && flag->is_boolean()) {
        return std::string(flag->get<bool>() ? "authenticated" : "not_authenticated");
      }
    }
  }
  const std::string all = run->out + run->err;
  // Used when the output is not the expected JSON, as the plain form of the command may print. The
  // search is case-sensitive, and anything unclear counts as signed out: neither phrase present,
  // or both.
  const bool yes = all.find("Authenticated") != std::string::npos && all.find("Not authenticated") == std::string::npos;
  return std::string(yes ? "authenticated" : "not_authenticated");
}

Result<std::string> awal_auth_login(const std::string& email) {
  if (auto ready = ensure_awal_companion(); !ready) return fail(std::move(ready.error()));
  auto status = awal_check_auth();
  if (!status) return fail(std::move(status.error()));
  // Ends here without starting a sign-in; callers must tell this marker apart from a flow id.
  if (*status == "authenticated") return std::string("ALREADY_AUTHENTICATED");
  auto run = run_with_fallback({"auth", "login", user(email), "--json"}, "Failed to run awal: ",
                               Args{"auth", "login", user(email)}, "Failed to run legacy awal login: ");
  if (!run) return fail(std::move(run.error()));
  if (!run->ok) return fail("Coinbase wallet sign-in failed: {}", run->detail());
  // Both streams are searched, since the id may be printed on either. Without one the sign-in
  // still counts as begun, and awal_auth_verify knows the pending marker.
  return find_flow_id(run->out + run->err).value_or("AWAL_AUTH_PENDING");
}

Result<std::string> awal_auth_verify(const std::string& flow_id, const std::string& otp) {
  if (auto ready = ensure_awal_companion(); !ready) return fail(std::move(ready.error()));
  // The current form sends only the code, so a missing flow id does not stop it; it only rules out
  // the older form.
  const bool real_flow = !flow_id.empty() && flow_id != "AWAL_AUTH_PENDING";
  // The older form names the flow; with none there is nothing to retry.
  std::optional<Args> legacy;
  if (real_flow) legacy = Args{"auth", "verify", user(flow_id), user(otp)};
  auto run = run_with_fallback({"auth", "verify", user(otp), "--json"}, "Failed to run awal verify: ", legacy,
                               "Failed to run legacy awal verify: ");
  if (!run) return fail(std::move(run.error()));
  if (!run->ok) return fail("Coinbase wallet verification failed: {}", run->detail());
  (void)run_tool({"persistence", "enable", "--json"});  // its outcome changes nothing
  // The text is that of the verify run, not of the persistence run after it, which is reached only
  // once verification has succeeded.
  return run->out;
}

Result<std::string> awal_auth_logout() {
  if (auto ready = ensure_awal_companion(); !ready) return fail(std::move(ready.error()));
  // There is no older form to fall back on here, so a single failed run is final.
  auto run = run_tool({"logout", "--json"});
  if (!run) return fail("Failed to run awal logout: {}", run.error());
  if (!run->ok) return fail("Coinbase wallet sign-out failed: {}", run->detail());
  return run->out;
}

Result<std::string> awal_balance_address() {
  if (auto ready = ensure_awal_companion(); !ready) return fail(std::move(ready.error()));
  // Two separate runs, and both must succeed: when the address fails, the balance already read is
  // dropped and only the error is returned.
  auto balance = run_tool({"balance"});
  if (!balance) return fail("awal balance error: {}", balance.error());
  if (!balance->ok) return fail("Coinbase wallet balance failed: {}", balance->detail());
  auto address = run_tool({"address"});
  if (!address) return fail("awal address error: {}", address.error());
  if (!address->ok) return fail("Coinbase wallet address failed: {}", address->detail());
  return "BALANCE:\n" + balance->out + "\nADDRESS:\n" + address->out;
}

}  // namespace korv::trading::wallet_tool
