#include "voice_test_support.hpp"

#include <cstdlib>
#include <filesystem>

#include "bridge/bridge_server.hpp"

namespace korv::voice {
void register_commands(CommandTable& t);
}

namespace korv::test {

void RecordingSpeaker::speak(AppHandle&, std::string_view text, std::optional<std::string> voice) {
  std::lock_guard lock(mutex_);
  spoken_.push_back({std::string(text), std::move(voice), false});
}

voice::SentenceSender RecordingSpeaker::stream(AppHandle&) {
  auto channel = std::make_shared<voice::TextChannel>();
  std::lock_guard lock(mutex_);
  streams_.push_back(channel);
  return voice::SentenceSender(channel);
}

std::vector<Spoken> RecordingSpeaker::spoken() {
  std::lock_guard lock(mutex_);
  for (const auto& channel : streams_) {
    // Every stream was closed by its sender; what it carried was spoken in order.
    channel->close();
    while (auto text = channel->receive()) spoken_.push_back({*text, std::nullopt, true});
  }
  streams_.clear();
  return spoken_;
}


VoiceIpc::VoiceIpc(FakeApp& app) : IpcHarness(app, {&voice::register_commands}) {
  app.states().manage(std::make_shared<voice::VoiceState>());
}

std::string VoiceIpc::call(const std::string& command, const Json& args) { return outcome(IpcHarness::call(command, args)); }

VoiceTest::VoiceTest() {
  ::setenv("KORV_BRIDGE_PORT", "9", 1);  // discard: nothing answers there
  // Utterance files live in the runtime folder, and a speech removes the
  // older ones it finds there: test programs running side by side must not
  // share it.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) old_runtime_ = runtime;
  const auto runtime = home_.path() / "run";
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  bridge::testing::reset_port();
  voice::testing::reset_flags();
  voice::testing::set_speaker(&speaker_);
}

VoiceTest::~VoiceTest() {
  voice::testing::set_speaker(nullptr);
  voice::testing::reset_flags();
  if (old_runtime_) ::setenv("XDG_RUNTIME_DIR", old_runtime_->c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

void VoiceTest::write_config(const Json& config) { write_data_file("config.json", config.dump()); }

void VoiceTest::write_data_file(const std::string& name, const std::string& text) {
  write_file(home_.path() / ".korv" / name, text);
}

}  // namespace korv::test
