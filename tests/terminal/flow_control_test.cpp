// Flow control of the shell's output: a real /bin/sh writing without pause
// to an application whose page has not taken the events yet.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/tracked_events.hpp"
#include "support/temp_dir.hpp"
#include "terminal/output_budget.hpp"
#include "terminal/terminal.hpp"

namespace korv {
namespace {

using namespace std::chrono_literals;

// An application whose page takes nothing until told to: the receipts of
// the events wait, as they do while the web process is busy.
class HeldPage : public AppHandle, public TrackedEvents {
 public:
  void emit(std::string_view, std::string) override {}
  void emit_tracked(std::string_view event, std::string payload, std::function<void()> delivered) override {
    std::lock_guard lock(mutex_);
    if (event != "terminal-output") return;
    auto text = Json::parse(payload).get<std::string>();
    // Standard error comes wrapped in red: count the shell's own bytes.
    for (std::string_view colour : {"\x1b[31m", "\x1b[0m"})
      for (auto at = text.find(colour); at != std::string::npos; at = text.find(colour, at))
        text.erase(at, colour.size());
    received_ += text.size();
    tail_ += text;
    if (tail_.size() > 64) tail_.erase(0, tail_.size() - 64);
    if (holding_) {
      held_bytes_ += payload.size();
      max_held_ = std::max(max_held_, held_bytes_);
      held_.push_back(std::move(delivered));
    } else {
      delivered();
    }
    changed_.notify_all();
  }
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  Window* window(std::string_view) override { return nullptr; }
  void exit(int) override {}
  void restart() override {}

  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // The page takes everything: what was held, and all that comes.
  void take() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
      held_bytes_ = 0;
      held.swap(held_);
    }
    for (auto& d : held) d();
  }
  std::size_t max_held() const {
    std::lock_guard lock(mutex_);
    return max_held_;
  }
  std::size_t held_bytes() const {
    std::lock_guard lock(mutex_);
    return held_bytes_;
  }
  // Waits until the output's text ends with `tail`.
  bool wait_tail(const std::string& tail, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return tail_.ends_with(tail); });
  }
  std::size_t received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  std::size_t held_bytes_ = 0, max_held_ = 0, received_ = 0;
  std::string tail_;
  std::vector<std::function<void()>> held_;
};

// Where the process sleeps in the kernel ("anon_pipe_write": on a full pipe).
std::string wait_channel(pid_t pid) { return test::read_file("/proc/" + std::to_string(pid) + "/wchan"); }

// Each of the shell's two output streams, flooded on its own.
struct Stream {
  const char* name;
  const char* redirect;  // of the whole command line
};

void PrintTo(const Stream& stream, std::ostream* out) { *out << stream.name; }

class TerminalFlood : public ::testing::TestWithParam<Stream> {};

TEST_P(TerminalFlood, AWriterWithoutEndIsHeldAtTheBoundAndNothingIsLost) {
  process::ignore_sigpipe();
  // Readers of a shell may outlive the test by a moment: the application
  // stays, one for each test, so a late reader counts in its own.
  auto* page = new HeldPage();
  auto state = std::make_shared<terminal::TerminalState>();
  test::TempDir dir;
  page->hold();
  ASSERT_EQ(terminal::spawn_terminal(*page, *state).value_or("failed"), "Terminal spawned");
  // 32 MiB, many times the bound, from a writer whose pid is known.
  constexpr std::size_t kTotal = std::size_t{32} << 20;
  const auto pid_file = dir / "writer.pid";
  ASSERT_TRUE(terminal::send_terminal_input(
      *state, "{ yes 2>/dev/null | sh -c 'echo $$ > " + pid_file.string() + ".part; mv " + pid_file.string() +
                  ".part " + pid_file.string() + "; exec head -c " + std::to_string(kTotal) +
                  "'; echo all-written; } " + GetParam().redirect));

  // The writer ends up asleep on its full pipe, with the bound's worth of
  // output waiting for the page; an unbounded reader lets it write all.
  constexpr std::size_t kSlack = 8 * 1024;  // one read, escaped as JSON
  pid_t writer = 0;
  std::string channel;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && page->held_bytes() <= terminal::kMaxUndeliveredOutput + kSlack) {
    if (!writer) {
      const auto text = test::read_file(pid_file);
      if (!text.empty()) writer = static_cast<pid_t>(std::stol(text));
    }
    if (writer && page->held_bytes() >= terminal::kMaxUndeliveredOutput) {
      channel = wait_channel(writer);
      if (channel.find("pipe_write") != std::string::npos) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(writer, 0);
  EXPECT_NE(channel.find("pipe_write"), std::string::npos) << channel;
  EXPECT_GE(page->max_held(), terminal::kMaxUndeliveredOutput - kSlack);
  EXPECT_LE(page->max_held(), terminal::kMaxUndeliveredOutput + kSlack);
  EXPECT_LT(page->received(), kTotal / 2);

  // Once the page takes the events, the rest flows, every byte of it.
  page->take();
  EXPECT_TRUE(page->wait_tail("y\nall-written\n", 120s));
  EXPECT_EQ(page->received(), kTotal + std::string("all-written\n").size());
  terminal::kill_terminal(*state);
}

INSTANTIATE_TEST_SUITE_P(EachStream, TerminalFlood,
                         ::testing::Values(Stream{"StandardOutput", ""}, Stream{"StandardError", ">&2"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalFlowControl, AReceiptThatIsDroppedStillCountsItsBytesOff) {
  auto budget = std::make_shared<terminal::OutputBudget>(100);
  auto ran = budget->sent(80);
  auto dropped = budget->sent(80);
  EXPECT_EQ(budget->undelivered(), 160u);
  std::thread reader([&] { budget->wait_for_room(); });  // waits: 160 > 100
  ran();
  ran();  // once only
  EXPECT_EQ(budget->undelivered(), 80u);
  reader.join();
  dropped = nullptr;
  EXPECT_EQ(budget->undelivered(), 0u);
}

}  // namespace
}  // namespace korv
