#include "voice/model_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "core/process/unique_fd.hpp"
#include "core/store_door.hpp"
#include "core/surrounding_places.hpp"
#include "data/data_folder.hpp"
#include "platform/crypto.hpp"
#include "platform/http/http_client.hpp"
#include "voice/voice_log.hpp"
#include "voice/voice_services.hpp"

namespace korv::voice {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kMinModelBytes = 50ull * 1024 * 1024;
constexpr std::uint64_t kMaxModelBytes = 600ull * 1024 * 1024;

fs::path local_data_dir() {
  if (auto xdg = places::named_place("XDG_DATA_HOME")) return *xdg;
  if (auto home = data::home_folder()) return *home / ".local" / "share";
  return fs::path();
}

struct Sha1 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  Sha1() { EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr); }
  void update(std::string_view bytes) { EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()); }
  std::string finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
  }
};

std::string system_error(int code) { return std::strerror(code); }

}  // namespace

fs::path get_model_path() {
  store_door::read(Store::Voice);
  const fs::path dir = local_data_dir() / "Quibmoor" / "models";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir / kSmallModelName;
}

std::expected<void, DownloadError> download_small_model(const fs::path& target, const std::string& partial_name,
                                                        std::chrono::seconds time_limit) {
  store_door::change(Store::Voice);
  using Kind = DownloadError::Kind;
  const fs::path partial = target.parent_path() / partial_name;
  const VoiceServices services = voice_services();
  http::Request request;
  request.url = services.model_hub_url + "/resolve/main/" + kSmallModelName;
  request.timeout = time_limit;
  request.follow_redirects = true;

  process::UniqueFd file;
  long refused = 0;
  std::optional<DownloadError> file_error;
  std::uint64_t received = 0;
  Sha1 digest;
  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::Response& head) {
    if (head.status >= 400) {
      refused = head.status;
      return false;
    }
    file = process::UniqueFd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) {
      file_error = DownloadError{Kind::File, fmt::format("{}: {}", partial.string(), system_error(errno))};
      return false;
    }
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    received += chunk.size();
    if (received > kMaxModelBytes) {
      file_error = DownloadError{Kind::Transfer, "Speech model download exceeded its size limit"};
      return false;
    }
    digest.update(chunk);
    while (!chunk.empty()) {
      const ssize_t n = ::write(file.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        file_error = DownloadError{Kind::File, fmt::format("{}: {}", partial.string(), system_error(errno))};
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };

  auto outcome = [&]() -> std::expected<void, DownloadError> {
    auto response = http::perform_streamed(request, handlers);
    if (file_error) return std::unexpected(*file_error);
    if (refused) return std::unexpected(DownloadError{Kind::Transfer, fmt::format("HTTP status {}", refused)});
    if (!response) {
      const bool timeout = response.error().kind == http::ErrorKind::Timeout;
      return std::unexpected(DownloadError{timeout ? Kind::Timeout : Kind::Transfer, response.error().message});
    }
    if (received < kMinModelBytes) return std::unexpected(DownloadError{Kind::Transfer, "Speech model download was incomplete"});
    if (digest.finish_hex() != services.small_model_sha1)
      return std::unexpected(DownloadError{Kind::Transfer, "Speech model download does not match its published digest"});
    if (::fsync(file.get()) != 0)
      return std::unexpected(DownloadError{Kind::File, fmt::format("{}: {}", partial.string(), system_error(errno))});
    file.reset();
    std::error_code ec;
    if (fs::exists(target, ec)) return {};
    fs::rename(partial, target, ec);
    if (ec) return std::unexpected(DownloadError{Kind::File, fmt::format("{}: {}", target.string(), ec.message())});
    return {};
  }();
  file.reset();
  std::error_code ec;
  fs::remove(partial, ec);
  return outcome;
}

Result<fs::path> fallback_to_base_en(const fs::path& small_model) {
  const fs::path base = small_model.parent_path() / kBaseModelName;
  std::error_code ec;
  if (!fs::exists(base, ec)) return fail("No Whisper model available — download failed and no fallback on disk");
  const auto size = fs::file_size(base, ec);
  say("✅ Using fallback base.en model ({} MB)", ec ? 0 : static_cast<std::uint64_t>(std::llround(size / 1048576.0)));
  return base;
}

Result<fs::path> download_model_if_needed() {
  const fs::path path = get_model_path();
  std::error_code ec;
  if (fs::exists(path, ec)) {
    say("✅ Whisper model found: {}", path.string());
    return path;
  }
  say("📥 Downloading Whisper small.en model (~466MB)...");
  say("   (one-time download — may take a few minutes)");
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  auto downloaded = download_small_model(path, fmt::format("voice-model-{}-{}.part", ::getpid(), nanos), 120s);
  if (downloaded) {
    const auto size = fs::file_size(path, ec);
    say(" ✅ Small.en model downloaded! ({:.1f} MB)", ec ? 0.0 : size / 1048576.0);
    return path;
  }
  switch (downloaded.error().kind) {
    case DownloadError::Kind::File: return fail(downloaded.error().message);
    case DownloadError::Kind::Timeout: say("⚠️ Download timed out (120s)"); break;
    case DownloadError::Kind::Transfer: say("⚠️ Download error: {}", downloaded.error().message); break;
  }
  return fallback_to_base_en(path);
}

}  // namespace korv::voice
