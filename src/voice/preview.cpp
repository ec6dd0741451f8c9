#include "voice/preview.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/store_door.hpp"
#include "core/process.hpp"
#include "voice/player.hpp"
#include "voice/speaking.hpp"
#include "voice/synthesis.hpp"

namespace korv::voice {
namespace {

namespace fs = std::filesystem;

struct Preview {
  std::atomic<bool> stopped{false};
  std::mutex mutex;  // child
  std::shared_ptr<process::Child> child;

  void stop() {
    stopped = true;
    std::lock_guard lock(mutex);
    if (child) (void)child->kill_group();
  }
};

// The previews under way, for stop_previews.
struct Previews {
  std::mutex mutex;
  std::set<std::shared_ptr<Preview>> running;
};
Previews& previews() {
  static Previews p;
  return p;
}

// One preview's place among the running ones, for as long as it runs.
class Registered {
 public:
  Registered() : preview_(std::make_shared<Preview>()) {
    std::lock_guard lock(previews().mutex);
    previews().running.insert(preview_);
  }
  ~Registered() {
    std::lock_guard lock(previews().mutex);
    previews().running.erase(preview_);
  }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;
  Preview& operator*() const { return *preview_; }
  Preview* operator->() const { return preview_.get(); }

 private:
  std::shared_ptr<Preview> preview_;
};

// Runs the generation to its end, its deadline or a stop: the exit status,
// or nothing when it was killed at the deadline.
Result<std::optional<process::ExitStatus>> generate(Preview& preview, const process::SpawnOptions& options) {
  auto child = process::spawn(options);
  if (!child) return fail(std::move(child.error()));
  {
    std::lock_guard lock(preview.mutex);
    preview.child = *child;
  }
  if (preview.stopped) (void)(*child)->kill_group();
  // The child has the voice and the text: the preview holds the order no longer.
  store_door::inputs_taken();
  auto ended = (*child)->wait_for(speech_deadline());
  if (!ended) return fail(std::move(ended.error()));
  if (*ended) return *ended;
  (void)(*child)->kill_group();
  (void)(*child)->wait();
  return std::optional<process::ExitStatus>{};
}

}  // namespace

Result<std::string> play_preview(const std::string& voice_id, const std::string& text) {
  auto dir = speech_temp_dir();
  if (!dir) return fail(dir.error());
  // Previews run side by side off the window's thread: each writes, plays and
  // deletes a file of its own (one shared name had one preview delete or
  // overwrite what another was playing).
  static std::atomic<std::uint64_t> count{0};
  const fs::path path = *dir / fmt::format("quib_preview_{}_{}.mp3", ::getpid(), ++count);
  const std::string python = find_bundled_python_main().value_or("python3");
  Registered preview;
  auto edge = edge_tts(python, voice_id, "+5%", text, path);
  if (!edge) return fail("Failed to run edge-tts ({}): {}", python, edge.error());
  auto& options = edge->options;
  options.stdout_mode = process::Stdio::Null;
  options.stderr_mode = process::Stdio::Null;
  options.own_process_group = true;
  auto status = generate(*preview, options);
  std::error_code ec;
  if (!status) return fail("Failed to run edge-tts ({}): {}", python, status.error());
  const auto played = [&]() -> Result<std::string> {
    if (preview->stopped) return std::string("Preview stopped");
    if (!*status) return fail("TTS generation timed out");
    if (!(*status)->success()) return fail("TTS generation failed");
    (void)play_mp3(path, 100, &preview->stopped);
    return std::string(preview->stopped ? "Preview stopped" : "Preview played");
  }();
  fs::remove(path, ec);
  return played;
}

void stop_previews() {
  std::lock_guard lock(previews().mutex);
  for (const auto& p : previews().running) p->stop();
}

}  // namespace korv::voice
