#include "voice/model_files.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <functional>
#include <future>

#include "platform/crypto.hpp"
#include "platform/http/http_client.hpp"
#include "support/https_server.hpp"
#include "voice/dictation.hpp"
#include "voice/voice_services.hpp"
#include "voice_test_support.hpp"

namespace korv::test {
namespace {

using namespace korv::voice;
namespace fs = std::filesystem;

constexpr std::size_t kModelBytes = 50u * 1024 * 1024 + 1;

std::string sha1_of_x(std::size_t count) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  const std::string chunk(1 << 20, 'x');
  for (std::size_t left = count; left > 0;) {
    const std::size_t n = std::min(left, chunk.size());
    EVP_DigestUpdate(ctx, chunk.data(), n);
    left -= n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  return crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// The model hub on loopback: the small model is a body of "x" bytes whose
// digest is the published one of this test.
class ModelFilesTest : public VoiceTest {
 protected:
  ModelFilesTest() {
    ::setenv("XDG_DATA_HOME", (home_.path() / "share").c_str(), 1);
    http::set_ca_bundle_for_testing(test_certificates().ca_pem);
    services_.model_hub_url = hub_.url("/ggml");
    services_.small_model_sha1 = sha1_of_x(kModelBytes);
    voice::testing::set_voice_services(services_);
  }
  ~ModelFilesTest() override {
    voice::testing::set_voice_services(std::nullopt);
    http::set_ca_bundle_for_testing(std::nullopt);
    ::unsetenv("XDG_DATA_HOME");
  }
  void serve(ScriptedReply reply) { hub_.route("GET", "/ggml/resolve/main/ggml-small.en.bin", std::move(reply)); }
  static ScriptedReply body_of(std::size_t bytes) {
    ScriptedReply r = ScriptedReply::text(200, "", "application/octet-stream");
    r.filler_bytes = bytes;
    return r;
  }
  // Nothing but the named files in the model folder: no partial download left.
  std::vector<std::string> model_folder() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(get_model_path().parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  LoopbackServer hub_;
  VoiceServices services_;
};

TEST_F(ModelFilesTest, DownloadsAreCheckedBeforeTheyBecomeTheModel) {
  const std::pair<ScriptedReply, std::string> failures[] = {
      {body_of(kModelBytes - 2), "Speech model download was incomplete"},
      {ScriptedReply::text(404, "gone"), "HTTP status 404"},
      {body_of(kModelBytes + 1), "Speech model download does not match its published digest"},
  };
  for (const auto& [reply, error] : failures) {
    serve(reply);
    auto r = remote_dictation_model();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
    EXPECT_TRUE(model_folder().empty());
  }
  // The voice start falls back to base.en when one is there, and tries the small model again next time.
  write_file(get_model_path().parent_path() / "ggml-base.en.bin", "base");
  EXPECT_EQ(download_model_if_needed(), get_model_path().parent_path() / "ggml-base.en.bin");

  serve(body_of(kModelBytes));
  auto r = download_model_if_needed();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, get_model_path());
  EXPECT_EQ(fs::file_size(*r), kModelBytes);
  EXPECT_EQ(model_folder(), (std::vector<std::string>{"ggml-base.en.bin", "ggml-small.en.bin"}));
  // From now on the file on disk is used without a request.
  const auto requests = hub_.requests().size();
  EXPECT_EQ(remote_dictation_model(), get_model_path());
  EXPECT_EQ(hub_.requests().size(), requests);
}

// Whatever lies at the partial file's name before the download (a link
// another program left to a file of the user's, or a file) is never written
// through nor replaced: the download fails naming it, and the model is not
// made.
TEST_F(ModelFilesTest, ADownloadNeverWritesThroughWhatLiesAtItsPartialName) {
  serve(body_of(kModelBytes));
  const fs::path folder = get_model_path().parent_path();
  fs::create_directories(folder);
  write_file(home_.path() / "victim.txt", "the user's text");
  const struct Row {
    const char* what;
    std::function<void(const fs::path&)> plant;
  } rows[] = {
      {"a link to a file of the user's", [&](const fs::path& at) { fs::create_symlink(home_.path() / "victim.txt", at); }},
      {"a link to nothing", [&](const fs::path& at) { fs::create_symlink(home_.path() / "made-through.txt", at); }},
      {"a file", [](const fs::path& at) { write_file(at, "left"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path partial = folder / "planted.part";
    fs::remove(partial);
    row.plant(partial);
    auto r = download_small_model(get_model_path(), "planted.part", std::chrono::seconds(60));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DownloadError::Kind::File);
    EXPECT_TRUE(r.error().message.starts_with(partial.string() + ": ")) << r.error().message;
    EXPECT_EQ(read_file(home_.path() / "victim.txt"), "the user's text");
    EXPECT_FALSE(fs::exists(home_.path() / "made-through.txt"));
    EXPECT_FALSE(fs::exists(get_model_path()));
  }
}

TEST_F(ModelFilesTest, DictationsPrepareTheModelOnceWhileOthersWait) {
  ScriptedReply slow = body_of(kModelBytes);
  slow.delay = std::chrono::milliseconds(300);
  serve(slow);
  auto a = std::async(std::launch::async, [] { return remote_dictation_model(); });
  auto b = std::async(std::launch::async, [] { return remote_dictation_model(); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(hub_.requests().size(), 1u);
}

}  // namespace
}  // namespace korv::test
