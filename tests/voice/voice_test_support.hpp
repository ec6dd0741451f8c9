#pragma once
// What the voice tests share: a private home with a data folder, the voice
// flags reset around each test, and a speaker that records instead of
// speaking.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "data/data_folder.hpp"
#include "node/node_api.hpp"
#include "support/fake_app.hpp"
#include "support/ipc_harness.hpp"
#include "support/temp_dir.hpp"
#include "voice/speaking.hpp"
#include "voice/voice_state.hpp"

namespace korv::test {

struct Spoken {
  std::string text;
  std::optional<std::string> voice;
  bool streamed = false;
};

class RecordingSpeaker : public voice::Speaker {
 public:
  void speak(AppHandle&, std::string_view text, std::optional<std::string> voice) override;
  voice::SentenceSender stream(AppHandle&) override;
  std::vector<Spoken> spoken();

 private:
  std::mutex mutex_;
  std::vector<Spoken> spoken_;
  std::vector<std::shared_ptr<voice::TextChannel>> streams_;
};

// The voice commands behind the real dispatcher, with the managed state.
class VoiceIpc : public IpcHarness {
 public:
  explicit VoiceIpc(FakeApp& app);
  // The answer's JSON text, or "ERR:" and the error text.
  std::string call(const std::string& command, const Json& args = Json::object());
  voice::VoiceState& state() { return app().states().get<voice::VoiceState>(); }
};

class VoiceTest : public ::testing::Test {
 protected:
  VoiceTest();
  ~VoiceTest() override;
  // Replaces "config.json" of the data folder.
  void write_config(const Json& config);
  void write_data_file(const std::string& name, const std::string& text);

  TempDir home_{"korv-voice"};
  std::optional<std::string> old_runtime_;  // XDG_RUNTIME_DIR before the test's own
  data::ScopedHomeFolder scoped_home_{home_.path()};
  FakeApp app_;
  RecordingSpeaker speaker_;
  // No test reaches a real bridge or Node program by accident.
  node::ScopedNodeRunner no_node_{[](const std::vector<std::string>&) -> Result<std::string> {
    return fail("no Node program in this test");
  }};
};

}  // namespace korv::test
