#pragma once
// What the local-model tests share: a home folder and engine search of their
// own, the engine's HTTP API played by a loopback server, a stand-in engine
// executable (a shell script), tar.zst archives written with libarchive, and
// calls through the real command table and dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "data/data_folder.hpp"
#include "support/fake_app.hpp"
#include "support/https_server.hpp"
#include "support/ipc_harness.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {

// The engine's API: /api/tags answers `models` (or `tags_reply` when set);
// /api/pull and /api/embed answer what the test scripts. With a gate file,
// every request is dropped until that file exists (an engine still starting).
class OllamaApi {
 public:
  explicit OllamaApi(std::uint16_t port = 0);
  ~OllamaApi();
  void set_models(Json models);
  void set_tags_reply(ScriptedReply reply);
  void set_pull_reply(ScriptedReply reply);
  void set_embed_reply(ScriptedReply reply);
  void gate_on(std::filesystem::path file);
  LoopbackServer& server() { return server_; }
  std::vector<RecordedRequest> requests(const std::string& path) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  LoopbackServer server_;
};

// What the stand-in engine does when run.
struct EngineScript {
  int version_exit = 0;
  bool version_hangs = false;
  // "serve": "exit1", "hang" (its pid in serve.pid beside the calls file), or "ready" (creates `ready_file`, writes a line
  // to each output stream, records its environment, then lives 3 seconds).
  std::string serve = "ready";
  std::filesystem::path ready_file;
  int rm_exit = 0;
  std::string rm_stderr;
};
// Writes the script (mode 0755). Every run appends "<args>" to `calls_file`
// ("rm" also writes "OLLAMA_HOST=<its value or unset>" to rm-host.txt there)
// (next to the script unless given) and "serve" writes its environment to
// serve-env.txt beside the calls file.
void write_engine_script(const std::filesystem::path& path, const EngineScript& script,
                         std::optional<std::filesystem::path> calls_file = std::nullopt);

struct ArchiveEntry {
  std::string path;
  std::string content;  // regular files
  unsigned mode = 0644;
  enum class Kind { File, Dir, Symlink, Hardlink } kind = Kind::File;
  std::string link;  // target of a link
};
// A tar stream compressed with zstd.
std::string make_tar_zst(const std::vector<ArchiveEntry>& entries);
// Bytes compressed with zstd, without any archive format around them.
std::string make_zstd(const std::string& bytes);

// Each test: its own home folder, no system engine candidates, the setup
// lock cleared, short engine time limits.
class HardwareTest : public ::testing::Test {
 protected:
  HardwareTest();
  ~HardwareTest() override;
  std::filesystem::path managed() const { return home_.path() / ".korv" / "ollama"; }
  TempDir home_{"korv-hw-home"};
  TempDir scratch_{"korv-hw"};

 private:
  data::ScopedHomeFolder scoped_home_;
};

// The subsystem's commands behind the real command table and dispatcher.
class HardwareIpc : public IpcHarness {
 public:
  explicit HardwareIpc(std::optional<std::filesystem::path> resource_dir = std::nullopt);
};

}  // namespace korv::test
