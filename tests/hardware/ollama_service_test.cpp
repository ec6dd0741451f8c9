#include <csignal>
#include <thread>

#include "hardware/model_folder.hpp"
#include "hardware/ollama_local.hpp"
#include "hardware/ollama_service.hpp"
#include "hardware_test_support.hpp"

namespace korv::hardware {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HardwareTest;

// Ends a hanging stand-in engine (the engine outlives the call by design).
void stop_engine(const fs::path& pid_file) {
  const std::string pid = test::read_file(pid_file);
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

int lines_equal(const std::string& text, const std::string& line) {
  int n = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (text.substr(at, end - at) == line) ++n;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return n;
}

TEST_F(HardwareTest, TheExecutableSearchTrustsTheManagedEngineOnlyWithItsMarker) {
  EXPECT_FALSE(resolve_ollama_exe());
  const fs::path current = managed() / "current" / "bin" / "ollama";
  test::write_engine_script(current, {});
  EXPECT_FALSE(resolve_ollama_exe()) << "no marker: skipped even though it runs";
  test::write_file(managed() / "current" / ".korv-install-complete", "1");
  EXPECT_EQ(resolve_ollama_exe(), current);

  fs::remove(managed() / "current" / ".korv-install-complete");
  test::write_engine_script(managed() / "ollama", {});
  EXPECT_EQ(resolve_ollama_exe(), managed() / "ollama");

  // A failing or hanging candidate is passed over for the next one.
  test::write_engine_script(managed() / "ollama", {.version_exit = 3});
  const fs::path on_path = scratch_.path() / "bin" / "ollama";
  test::write_engine_script(on_path, {});
  testing::set_engine_search(std::vector<fs::path>{scratch_.path() / "missing"},
                             (scratch_.path() / "empty").string() + ":" + (scratch_.path() / "bin").string());
  EXPECT_EQ(resolve_ollama_exe(), on_path);
  // The fixture's version-check limit, which a working candidate meets on a
  // busy machine too, ends the hanging one; the bound says its 30 s were not
  // waited out.
  test::write_engine_script(managed() / "ollama", {.version_hangs = true});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(resolve_ollama_exe(), on_path);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_FALSE(installed_binary_works(scratch_.path()));  // a folder
}

TEST_F(HardwareTest, EnsureRunningStartsTheEngineWithItsLogAndEnvironment) {
  test::HardwareIpc ipc;
  EXPECT_EQ(test::outcome(ipc.call("ensure_ollama_running")),
            "ERR:[memory:service:not_installed] No working Ollama installation was found. Retry memory setup to "
            "install it.");
  EXPECT_EQ(test::outcome(ipc.call("check_ollama_installed")), "false");

  test::OllamaApi api;
  const fs::path ready = scratch_.path() / "ready";
  api.gate_on(ready);
  test::write_engine_script(managed() / "ollama", {.serve = "ready", .ready_file = ready});
  const fs::path models = scratch_.path() / "models dir";
  fs::create_directory(models);
  ASSERT_TRUE(persist_model_path(managed(), models.string()));
  test::write_file(managed() / "server.log", "earlier start\n");

  EXPECT_EQ(test::outcome(ipc.call("ensure_ollama_running")), "\"started\"");
  const std::string log = test::read_file(managed() / "server.log");
  EXPECT_TRUE(log.starts_with("earlier start\n")) << log;
  EXPECT_NE(log.find("serve stdout line\n"), std::string::npos) << log;
  EXPECT_NE(log.find("serve stderr line\n"), std::string::npos) << log;
  const std::string env = test::read_file(managed() / "serve-env.txt");
  // The address judged, whatever the surroundings say.
  EXPECT_NE(env.find("OLLAMA_HOST=" + api.server().origin().substr(7) + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("OLLAMA_MODELS=" + models.string() + "\n"), std::string::npos) << env;

  // Now an engine answers: nothing more is started.
  EXPECT_EQ(test::outcome(ipc.call("ensure_ollama_running")), "\"already_running\"");
  EXPECT_EQ(test::outcome(ipc.call("check_ollama_installed")), "true");
  fs::remove(managed() / "ollama");
  EXPECT_EQ(test::outcome(ipc.call("check_ollama_installed")), "true") << "an answering engine is enough";
  const std::string calls = test::read_file(managed() / "calls.log");
  EXPECT_EQ(lines_equal(calls, "serve"), 1) << calls;
}

TEST_F(HardwareTest, EnsureRunningReportsAnEngineThatExitsOrNeverAnswers) {
  test::HardwareIpc ipc;
  test::write_engine_script(managed() / "ollama", {.serve = "exit1"});
  EXPECT_EQ(test::outcome(ipc.call("ensure_ollama_running")),
            "ERR:[memory:service:process_exited] Ollama exited during startup (exit status: 1). Inspect the local "
            "Ollama server.log; check port 11434 and operating-system support, then retry.");
  EXPECT_NE(test::read_file(managed() / "server.log").find("cannot bind"), std::string::npos);

  test::write_file(managed() / "model-path.json", "{\"path\":\"/x\"}");
  EXPECT_EQ(test::outcome(ipc.call("ensure_ollama_running")),
            "ERR:[memory:service:model_path_invalid] The saved model-folder configuration is invalid. Choose the "
            "model folder again in Settings.");
  fs::remove(managed() / "model-path.json");

  testing::set_startup_timing(600ms, 100ms);
  test::write_engine_script(managed() / "ollama", {.serve = "hang"});
  EXPECT_EQ(test::outcome(ipc.call("ensure_ollama_running")),
            "ERR:[memory:service:startup_timeout] Ollama did not become ready within 45 seconds. Inspect the local "
            "Ollama server.log, check port 11434, and retry.");
  stop_engine(managed() / "serve.pid");
}

}  // namespace
}  // namespace korv::hardware
