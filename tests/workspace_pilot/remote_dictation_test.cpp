// Remote dictation for a business with a saved Team connection: the binding
// the frontend saw holds, the speech model is a generated one on disk, and
// the recognizer's answer is played by a stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>

#include "pilot_fixture.hpp"
#include "platform/crypto.hpp"
#include "support/ggml_test_model.hpp"
#include "voice/dictation.hpp"
#include "voice/model_files.hpp"
#include "voice/speech_model.hpp"
#include "workspace_pilot/connection_commands.hpp"

namespace korv::test {
namespace {

namespace wp = workspace_pilot;

class RemoteDictation : public PilotTest {
 protected:
  void SetUp() override {
    PilotTest::SetUp();
    ::setenv("XDG_DATA_HOME", (data_.path() / "share").c_str(), 1);
    write_ggml_test_model(voice::get_model_path());
    save(connection("shop", "https://host.example"));
    auto binding = wp::pilot_binding("shop");
    ASSERT_TRUE(binding && binding->is_object()) << error_of(binding);
    binding_id_ = (*binding)["bindingId"].get<std::string>();
  }
  void TearDown() override {
    voice::testing::set_transcriber({});
    if (old_data_home_) ::setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    PilotTest::TearDown();
  }
  // One second of a constant level, as the frontend sends it.
  static std::string recording(std::int16_t level) {
    std::string pcm(32'000, '\0');
    for (std::size_t i = 0; i < pcm.size(); i += 2) {
      pcm[i] = static_cast<char>(level & 0xFF);
      pcm[i + 1] = static_cast<char>((level >> 8) & 0xFF);
    }
    return crypto::base64_encode(pcm);
  }

  std::string binding_id_;

 private:
  std::optional<std::string> old_data_home_ =
      std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt;
  TempDir data_{"korv-dictation-data"};
};

// The recognizer's own error text is the answer, as our own texts are; only
// a run that ends without any result (an exception) answers that the
// dictation failed, with its cause on standard error.
TEST_F(RemoteDictation, ARecognizerErrorIsAnsweredAsItsOwnTextAndARunWithoutAResultAsDictationFailed) {
  const std::string failed = "On-device dictation failed";
  auto shown = [](const Result<std::string>& r) { return r ? "transcript: " + *r : "error: " + r.error(); };
  struct Case {
    const char* why;
    std::int16_t level;
    std::function<Result<std::string>()> recognizer;
    Result<std::string> answer;
    const char* logged;  // in standard error; nullptr: no failure is logged
  };
  const Case cases[] = {
      {"recognized", 6000, [] { return Result<std::string>("  send the invoice to Sam "); }, "send the invoice to Sam",
       nullptr},
      {"recognizer error", 6000, [] { return Result<std::string>(fail("whisper_full failed with code -7")); },
       fail("whisper_full failed with code -7"), nullptr},
      {"recognizer ends without a result", 6000,
       []() -> Result<std::string> { throw std::runtime_error("decoder state lost"); }, fail(failed),
       "decoder state lost"},
      {"nothing usable heard", 6000, [] { return Result<std::string>("[BLANK_AUDIO]"); },
       fail("No usable speech was recognized. Try again."), nullptr},
      {"too quiet", 20, [] { return Result<std::string>("never asked"); },
       fail("No clear speech was captured. Check the microphone and try again."), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    voice::testing::set_transcriber([&](std::span<const float>) { return c.recognizer(); });
    ::testing::internal::CaptureStderr();
    auto answer = voice::transcribe_remote_dictation("shop", binding_id_, recording(c.level));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(shown(answer), shown(c.answer));
    if (c.logged) {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged.find("dictation"), std::string::npos) << logged;
    }
  }
}

}  // namespace
}  // namespace korv::test
