#include "voice/synthesis.hpp"

#include <unistd.h>

#include <mutex>
#include <thread>

#include "core/store_door.hpp"
#include "bridge/admin_client.hpp"
#include "bridge/bridge_server.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/resource_dir.hpp"
#include "core/utf8_text.hpp"
#include "credentials/skill_credentials.hpp"
#include "node/spill.hpp"
#include "platform/http/http_client.hpp"
#include "voice/speaking.hpp"
#include "voice/voice_config.hpp"
#include "voice/voice_log.hpp"
#include "voice/voice_text.hpp"

namespace korv::voice {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kElevenPrefix = "eleven:";
constexpr std::string_view kAzurePrefix = "azure:";
constexpr std::size_t kMinSupportAudio = 100;
constexpr std::size_t kMaxSupportAudio = 4 * 1024 * 1024;

std::mutex g_python_mutex;
std::optional<std::string> g_python;
std::mutex g_exe_mutex;
std::optional<fs::path> g_exe_dir_override;
std::atomic<std::int64_t> g_support_timeout_ms{25'000};
std::atomic<std::int64_t> g_speech_timeout_ms{25'000};

std::string path_text(const fs::path& path) { return utf8::utf8_lossy(path.native()); }


// Runs the edge path; nullopt when the child could not start, else whether it
// exited with zero in time and left the file, with its standard error (or
// why it was killed).
std::optional<std::pair<bool, std::string>> run_edge(std::string_view text, std::string_view voice, std::string_view rate,
                                                     const fs::path& path) {
  auto child = edge_tts(find_python_for_tts(), voice, rate, text, path);
  auto out = child ? run_speech_child(child->options) : Result<process::Output>(fail(std::move(child.error())));
  if (!out) {
    say("❌ Failed to run edge-tts: {}", out.error());
    return std::nullopt;
  }
  if (out->timed_out) return std::pair{false, speech_timeout_text()};
  std::error_code ec;
  return std::pair{out->status.success() && fs::exists(path, ec), utf8::utf8_lossy(out->err)};
}

bool edge_path(std::string_view text, std::string_view voice, const fs::path& path) {
  auto result = run_edge(text, voice, "+15%", path);
  if (!result) return false;
  if (!result->first) {
    say("⚠️ edge-tts generation failed: {}", result->second);
    return false;
  }
  return true;
}

std::string_view strip_all(std::string_view id, std::string_view prefix) {
  while (id.starts_with(prefix)) id.remove_prefix(prefix.size());
  return id;
}

bool premium_fallback(std::string_view text, const fs::path& path) {
  say("🔄 Premium TTS failed — falling back to Edge-TTS default voice");
  auto child = edge_tts(find_python_for_tts(), kDefaultVoiceId, "+5%", text, path);
  auto out = child ? run_speech_child(child->options) : Result<process::Output>(fail(std::move(child.error())));
  std::error_code ec;
  if (!out || out->timed_out || !out->status.success() || !fs::exists(path, ec)) {
    say("⚠️ Edge-TTS fallback also failed");
    return false;
  }
  say("✅ Edge-TTS fallback succeeded");
  return fs::exists(path, ec);
}

bool premium_path(std::string_view text, std::string_view voice, const fs::path& path) {
  const bool eleven = voice.starts_with(kElevenPrefix);
  const std::string engine = eleven ? "elevenlabs" : "azure";
  const std::string id(strip_all(voice, eleven ? kElevenPrefix : kAzurePrefix));
  const std::string business = credentials::selected_credential_business();
  Json body = Json::object();
  body["apiKey"] = credentials::get_skill_cred_for_business(eleven ? "ELEVENLABS_API_KEY" : "AZURE_SPEECH_KEY", business);
  body["engine"] = engine;
  if (!eleven) body["region"] = credentials::get_skill_cred_for_business("AZURE_SPEECH_REGION", business);
  body["text"] = text;
  body["voice"] = id;
  auto token = bridge::bridge_admin_token();
  if (!token) {
    say("Premium TTS bridge unavailable: {}", token.error());
    return false;
  }
  // The token and the speech keys go to our own bridge only.
  const auto port = bridge::own_bridge_port();
  if (!port) {
    say("❌ Failed to reach bridge for premium TTS: our bridge server is not listening");
    return premium_fallback(text, path);
  }
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/api/tts-preview", *port);
  request.headers = {{"Content-Type", "application/json"}, {"X-Korv-Admin-Token", *token}};
  request.body = body.dump();
  request.timeout = 30s;
  request.max_response_bytes = 64 * 1024 * 1024;
  auto response = http::perform(request);
  if (!response) {
    if (response.error().response_started) {
      say("❌ Failed to read premium TTS response: {}", response.error().message);
    } else {
      say("❌ Failed to reach bridge for premium TTS: {}", response.error().message);
    }
    return premium_fallback(text, path);
  }
  if (response->status < 200 || response->status > 299) {
    say("⚠️ Premium TTS request failed ({})", http::status_text(response->status));
    return premium_fallback(text, path);
  }
  if (response->body.empty()) {
    say("⚠️ Premium TTS returned empty response");
    return premium_fallback(text, path);
  }
  if (auto written = files::write_file(path, response->body); !written) {
    say("❌ Failed to write premium audio: {}", written.error());
    return premium_fallback(text, path);
  }
  say("✅ Premium TTS audio received ({} bytes)", response->body.size());
  std::error_code ec;
  return fs::exists(path, ec);
}

std::optional<fs::path> executable_dir() {
  {
    std::lock_guard lock(g_exe_mutex);
    if (g_exe_dir_override) return g_exe_dir_override;
  }
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

bool imports_edge_tts(const std::string& python) {
  auto out = run_speech_child(python_child(python, {"-c", "import edge_tts"}));
  return out && !out->timed_out && out->status.success();
}

}  // namespace

process::SpawnOptions python_child(std::string python, std::vector<std::string> args) {
  process::SpawnOptions options{.program = std::move(python)};
  // The bundled interpreter carries its own modules; a system python3 may
  // need the user's site folder, so it only keeps off the working folder.
  if (options.program.find('/') != std::string::npos) options.args.push_back("-I");
  options.args.insert(options.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  options.env.set["PYTHONSAFEPATH"] = "1";
  return options;
}

Result<EdgeTtsChild> edge_tts(std::string python, std::string_view voice, std::string_view rate, std::string_view text,
                              const fs::path& path) {
  if (text.find('\0') != std::string_view::npos) return fail("text holds a NUL byte");
  auto file = spill_whole(text);
  if (!file) return fail(std::move(file.error()));
  auto spill = std::make_shared<const ScopedSpill>(std::move(*file));
  auto options = python_child(std::move(python), {"-m", "edge_tts", "--voice", std::string(voice), "--rate",
                                                  std::string(rate), "--file", path_text(*spill->file()),
                                                  "--write-media", path_text(path)});
  options.arg_keys = {{options.args.size() - 7, "voiceId"}};
  return EdgeTtsChild{std::move(options), std::move(spill)};
}

process::Deadline speech_deadline() {
  return process::Clock::now() + std::chrono::milliseconds(g_speech_timeout_ms.load());
}

Result<process::Output> run_speech_child(const process::SpawnOptions& options) {
  return process::run(options, speech_deadline());
}

std::string speech_timeout_text() {
  return fmt::format("timed out after {} s", shortest_seconds(static_cast<std::uint64_t>(g_speech_timeout_ms.load())));
}

bool tts_generate_mp3(std::string_view text, std::string_view voice, const fs::path& path) {
  if (voice.starts_with(kElevenPrefix) || voice.starts_with(kAzurePrefix)) return premium_path(text, voice, path);
  return edge_path(text, voice, path);
}

std::string find_python_for_tts() {
  std::lock_guard lock(g_python_mutex);
  if (g_python) return *g_python;
  if (auto bundled = find_bundled_python()) {
    if (imports_edge_tts(*bundled)) {
      log_info("Using bundled Python for TTS: {}", *bundled);
      g_python = *bundled;
      return *g_python;
    }
    log_info("Bundled Python found but edge_tts not available: {}", *bundled);
  }
  // Nothing is installed at run time: without the module, generation fails
  // and speech output reports it.
  g_python = "python3";
  return *g_python;
}

std::optional<std::string> find_bundled_python_main() {
  std::error_code ec;
  if (auto dir = executable_dir()) {
    const fs::path candidate = *dir / "bundled-python" / "python3";
    if (fs::exists(candidate, ec)) return path_text(candidate);
  }
  if (auto resources = resources::resource_dir()) {
    const fs::path candidate = *resources / "bundled-python" / "python3";
    if (fs::exists(candidate, ec)) return path_text(candidate);
  }
  return std::nullopt;
}

Result<std::string> support_desk_audio(std::string_view text) {
  auto dir = speech_temp_dir();
  if (!dir) return fail("Support voice could not start");
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path path = *dir / fmt::format("korv-support-{}-{}.mp3", ::getpid(), nanos < 0 ? 0 : nanos);
  auto edge = edge_tts(find_python_for_tts(), "en-US-JennyNeural", "+5%", text, path);
  if (!edge) return fail("Support voice could not start");
  auto& options = edge->options;
  options.stdout_mode = process::Stdio::Null;
  options.stderr_mode = process::Stdio::Null;
  auto result = [&]() -> Result<std::string> {
    auto child = process::spawn(options);
    if (!child) return fail("Support voice could not start");
    // The child has the text: the speech holds the order no longer.
    store_door::inputs_taken();
    const auto deadline = process::Clock::now() + std::chrono::milliseconds(g_support_timeout_ms.load());
    for (;;) {
      auto state = (*child)->try_wait();
      if (!state) {
        (void)(*child)->kill();
        (void)(*child)->wait();
        return fail("Support voice interrupted");
      }
      if (*state) {
        if (!(*state)->success()) return fail("Support voice could not be generated. The written answer is available.");
        auto bytes = files::read_file(path);
        if (!bytes) return fail("Support audio is unavailable");
        if (bytes->size() < kMinSupportAudio || bytes->size() > kMaxSupportAudio) return fail("Invalid support audio");
        return std::move(*bytes);
      }
      if (process::Clock::now() > deadline) {
        (void)(*child)->kill();
        (void)(*child)->wait();
        return fail("Support voice timed out. The written answer is available.");
      }
      std::this_thread::sleep_for(50ms);
    }
  }();
  std::error_code ec;
  fs::remove(path, ec);
  return result;
}

std::string default_voice_id() { return std::string(kDefaultVoiceId); }

std::string get_configured_voice() {
  if (auto config = read_voice_config(); config && config->is_object()) {
    auto it = config->find("voiceId");
    if (it != config->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      // Saved before saves refused it: the speech child cannot take it.
      if (it->get_ref<const std::string&>().find('\0') == std::string::npos) return *it;
      log_info("The saved voice id holds a NUL byte and is left out: the default voice speaks; save it again");
    }
  }
  return default_voice_id();
}

namespace testing {
void reset_python_for_tts() {
  std::lock_guard lock(g_python_mutex);
  g_python.reset();
}
void set_executable_dir(std::optional<fs::path> dir) {
  std::lock_guard lock(g_exe_mutex);
  g_exe_dir_override = std::move(dir);
}
void set_support_audio_timeout(std::chrono::milliseconds timeout) { g_support_timeout_ms = timeout.count(); }
void set_speech_timeout(std::chrono::milliseconds timeout) { g_speech_timeout_ms = timeout.count(); }
}  // namespace testing

}  // namespace korv::voice
