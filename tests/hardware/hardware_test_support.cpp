/*
 * Plays the parts of a local Ollama install for the tests: its HTTP API, its executable and its
 * compressed archives. OllamaApi route handlers and the test share one mutex-guarded State, so a
 * reply changed mid-test applies from the next request on. The engine script talks to the test
 * through files written beside its calls log. HardwareTest changes process-wide settings in its
 * constructor and replaces them in its destructor, so an OllamaApi belongs inside a test body,
 * where its address overrides the fixture's.
 */
#include "hardware_test_support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <mutex>

#include "hardware/ollama_local.hpp"
#include "hardware/ollama_service.hpp"
#include "hardware/setup_failure.hpp"

namespace korv::hardware {
void register_commands(CommandTable&);
}

namespace korv::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each route handler holds its own shared_ptr to this, so the state lives as long as any handler
// that could read it.
struct OllamaApi::State {
  std::mutex mutex;
  Json models = Json::array();
  std::optional<ScriptedReply> tags;
  ScriptedReply pull = ScriptedReply::json(200, "{\"status\":\"success\"}\n");
  ScriptedReply embed = ScriptedReply::json(200, "{}");
  std::optional<fs::path> gate;

  // Takes the mutex itself, and std::mutex is not recursive: handlers must call this before they
  // lock. The file is looked up on each request, so creating it opens the API without another
  // call.
  bool closed() {
    std::lock_guard lock(mutex);
    return gate && !fs::exists(*gate);
  }
};

namespace {
ScriptedReply dropped() {
  ScriptedReply r;
  r.hang_up = true;
  return r;
}
}  // namespace

OllamaApi::OllamaApi(std::uint16_t port) : state_(std::make_shared<State>()), server_(LoopbackServer::Scheme::Http, port) {
  auto s = state_;
  server_.route("GET", "/api/tags", [s](const RecordedRequest&) {
    if (s->closed()) return dropped();
    std::lock_guard lock(s->mutex);
    // A scripted reply wins over the model list, and no setter clears it: after set_tags_reply,
    // later set_models calls no longer show here.
    return s->tags ? *s->tags : ScriptedReply::json(200, Json{{"models", s->models}}.dump());
  });
  server_.route("POST", "/api/pull", [s](const RecordedRequest&) {
    if (s->closed()) return dropped();
    std::lock_guard lock(s->mutex);
    return s->pull;
  });
  server_.route("POST", "/api/embed", [s](const RecordedRequest&) {
    if (s->closed()) return dropped();
    std::lock_guard lock(s->mutex);
    return s->embed;
  });
  // Only a port picked by the server is announced to the code under test. With a fixed port the
  // configured address is left as it was.
  if (port == 0) hardware::testing::set_ollama_address(server_.origin());
}

OllamaApi::~OllamaApi() { server_.stop(); }

void OllamaApi::set_models(Json models) {
  std::lock_guard lock(state_->mutex);
  state_->models = std::move(models);
}
void OllamaApi::set_tags_reply(ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->tags = std::move(reply);
}
void OllamaApi::set_pull_reply(ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->pull = std::move(reply);
}
void OllamaApi::set_embed_reply(ScriptedReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->embed = std::move(reply);
}
void OllamaApi::gate_on(fs::path file) {
  std::lock_guard lock(state_->mutex);
  state_->gate = std::move(file);
}

std::vector<RecordedRequest> OllamaApi::requests(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

namespace {
// Wraps text as one shell word. A single quote closes the word, adds an escaped quote and reopens
// it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}
}  // namespace

void write_engine_script(const fs::path& path, const EngineScript& script, std::optional<fs::path> calls_file) {
  const fs::path calls = calls_file.value_or(path.parent_path() / "calls.log");
  const fs::path env_file = calls.parent_path() / "serve-env.txt";
  std::string text = "#!/bin/sh\n";
  // Logged before the case, so runs that hang or fail are recorded too. "$*" joins the arguments
  // with spaces, one line per run.
  text += "echo \"$*\" >> " + quoted(calls.string()) + "\n";
  text += "case \"$1\" in\n";
  text += "  --version)\n";
  // exec replaces the shell, so the echo below is never reached and killing the process leaves no
  // orphaned sleep.
  if (script.version_hangs) text += "    exec sleep 30\n";
  text += "    echo 'ollama version is 0.0.0-test'; exit " + std::to_string(script.version_exit) + ";;\n";
  text += "  serve)\n";
  if (script.serve == "exit1") {
    text += "    echo 'cannot bind' >&2; exit 1;;\n";
  } else if (script.serve == "hang") {
    // The pid survives exec, so serve.pid names the sleeping process itself.
    text += "    echo $$ > " + quoted((calls.parent_path() / "serve.pid").string()) + "; exec sleep 30;;\n";
  } else {
    text += "    env > " + quoted(env_file.string()) + "\n";
    text += "    echo 'serve stdout line'; echo 'serve stderr line' >&2\n";
    // Comes after the environment and output lines, so once the ready file exists serve-env.txt is
    // complete. Passing the same path to gate_on makes the API start answering at this moment.
    text += "    touch " + quoted(script.ready_file.string()) + "\n";
    text += "    exec sleep 3;;\n";
  }
  text += "  rm)\n";
  // Without a colon, the fallback applies only when the variable is absent; a variable set to
  // nothing prints as empty.
  text += "    echo \"OLLAMA_HOST=${OLLAMA_HOST-unset}\" > " + quoted((calls.parent_path() / "rm-host.txt").string()) + "\n";
  // The '%s' format keeps percent signs and backslashes in the text literal and adds no newline.
  if (!script.rm_stderr.empty()) text += "    printf '%s' " + quoted(script.rm_stderr) + " >&2\n";
  text += "    exit " + std::to_string(script.rm_exit) + ";;\n";
  text += "esac\nexit 2\n";
  write_file(path, text);
  fs::permissions(path, fs::perms(0755));
}

namespace {
// A zstd writer into `out`, in the given format, with no zero padding after
// the stream.
struct archive* zstd_writer(std::string& out, int (*set_format)(struct archive*)) {
  // The archive keeps the address of out, which must outlive it. The caller closes and frees the
  // returned writer.
  struct archive* a = archive_write_new();
  archive_write_add_filter_zstd(a);
  set_format(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* user, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  return a;
}
}  // namespace

std::string make_zstd(const std::string& bytes) {
  std::string out;
  struct archive* a = zstd_writer(out, archive_write_set_format_raw);
  struct archive_entry* entry = archive_entry_new();
  // The raw format accepts a single regular-file entry and stores only its data.
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
  archive_write_header(a, entry);
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(entry);
  // Closing flushes what the compressor still holds, so out is complete only from here on.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string make_tar_zst(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  struct archive* a = zstd_writer(out, archive_write_set_format_pax_restricted);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    // A fixed time keeps the archive independent of when the test runs.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      // A hard link is a regular entry with a link target and no data. Entries keep the caller's
      // order, so list the target first.
      case ArchiveEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == ArchiveEntry::Kind::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

HardwareTest::HardwareTest() : scoped_home_(home_.path()) {
  // Empty values mean nothing to search, unlike the nullopt passed in the destructor, which drops
  // the override.
  hardware::testing::set_engine_search(std::vector<fs::path>{}, std::string());
  // Both limits are far below the script's 30-second sleeps, so a hanging engine reaches the
  // timeout first.
  hardware::testing::set_version_check_limit(2s);
  hardware::testing::set_startup_timing(10s, 100ms);
  hardware::testing::reset_setup_lock();
  // Nothing answers until a test starts its stand-in API.
  hardware::testing::set_ollama_address("http://127.0.0.1:9");
}

HardwareTest::~HardwareTest() {
  hardware::testing::set_engine_search(std::nullopt, std::nullopt);
  hardware::testing::set_version_check_limit(5s);
  hardware::testing::set_startup_timing(45s, 500ms);
  hardware::testing::reset_setup_lock();
  hardware::testing::set_ollama_address("");
}

HardwareIpc::HardwareIpc(std::optional<fs::path> resource_dir)
    : IpcHarness({&hardware::register_commands}, std::move(resource_dir)) {}

}  // namespace korv::test
