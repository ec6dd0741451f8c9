// The owner's words never ride on a command line, which every local user may
// read in /proc/*/cmdline: through the real IPC of the real program, each
// command that hands the owner's text to a child gets a marked text, short,
// with a NUL byte, and of 1 MiB. What each child was started with (the Node
// stand-in's raw arguments, the speech stand-in's /proc/self/cmdline) holds
// no mark, and a reader of every /proc/*/cmdline that runs meanwhile sees
// none; each child still reads the text whole.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "core/json.hpp"
#include "support/e2e_test.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/wait_until.hpp"

namespace korv {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

constexpr std::string_view kMark = "KVMARK";

// Reads every process's command line over and over until it is stopped,
// keeping each one that holds the mark.
class CommandLineReader {
 public:
  CommandLineReader() : thread_([this] { run(); }) {}
  ~CommandLineReader() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::set<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void run() {
    std::string buffer(4 << 20, '\0');
    while (!stop_) {
      DIR* proc = ::opendir("/proc");
      if (!proc) return;
      while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const int fd = ::open(("/proc/" + std::string(entry->d_name) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::size_t got = 0;
        for (ssize_t n; got < buffer.size() && (n = ::read(fd, buffer.data() + got, buffer.size() - got)) > 0;)
          got += static_cast<std::size_t>(n);
        ::close(fd);
        const std::string_view line(buffer.data(), got);
        if (line.find(kMark) != std::string_view::npos) {
          std::lock_guard lock(mutex_);
          seen_.insert(std::string(line.substr(0, 300)));
        }
      }
      ::closedir(proc);
    }
  }
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::set<std::string> seen_;
  std::thread thread_;
};

class CommandLines : public test::E2eTest {};

TEST_F(CommandLines, NoOwnersTextOnAnyCommandLineAndEachChildReadsItWhole) {
  test::NodeStandIn node;
  test::TempDir home("korv-e2e-command-lines");
  const fs::path tts_calls = home / "tts-calls.txt", tts_lines = home / "tts-command-lines.txt";
  fs::create_directories(node.resource_dir() / "bundled-python");
  fs::copy_file(fs::path(KORV_TEST_SUPPORT_DIR) / "tts_stand_in" / "python3",
                node.resource_dir() / "bundled-python" / "python3", fs::copy_options::overwrite_existing);
  test::write_file(home / ".korv" / "config.json", R"({"voiceEnabled":true})");
  test::E2eApp app({.home = home.path(),
                    .env = {{"KORV_TTS_RECORD", tts_calls.string()}, {"KORV_TTS_COMMAND_LINES", tts_lines.string()}},
                    .resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();
  node.set_script({{"record", true}});

  struct Row {
    const char* name;
    std::function<Json(const std::string&)> payload;
    std::string command;
    std::string method;  // the Node method that gets the text, or "" for speech alone
    bool speech;         // an edge-tts child gets it too
  };
  auto text_in = [](const char* key) { return [key](const std::string& t) { return Json{{key, t}}; }; };
  const std::vector<Row> rows = {
      {"a chat message", [](const std::string& t) { return Json{{"projectId", "p"}, {"topicId", "t"}, {"message", t}}; },
       "send_agent_message", "send-agent-message", false},
      {"a streamed message", [](const std::string& t) { return Json{{"projectId", "p"}, {"topicId", "t"}, {"message", t}}; },
       "send_agent_message_stream", "send-agent-message-stream", false},
      {"an agent task", [](const std::string& t) { return Json{{"agentId", "a"}, {"task", t}}; }, "agent_dispatch",
       "agent-dispatch", false},
      {"a CRM create", [](const std::string& t) { return Json{{"data", {{"name", t}}}}; }, "crm_contact_create",
       "crm-contact-create", false},
      {"an invoice", [](const std::string& t) { return Json{{"data", {{"memo", t}}}}; }, "acc_invoice_create",
       "acc-invoice-create", false},
      {"a skill query", text_in("userMessage"), "skill_rag_query", "skill-rag-query", false},
      {"a greeting", text_in("text"), "speak_greeting", "chat-append", true},
      {"a voice preview", [](const std::string& t) { return Json{{"voiceId", "en-US-JennyNeural"}, {"text", t}}; },
       "preview_voice", "", true},
  };
  struct Size {
    const char* name;
    std::function<std::string(std::size_t)> text;
  };
  const std::vector<Size> sizes = {
      {"short", [](std::size_t i) { return std::string(kMark) + std::to_string(i) + " the owner's words"; }},
      {"with a NUL byte", [](std::size_t i) { return std::string(kMark) + std::to_string(i) + " before\0after"s; }},
      {"of 1 MiB", [](std::size_t i) {
         std::string t = std::string(kMark) + std::to_string(i) + " ";
         t.resize(1 << 20, 'w');
         return t;
       }},
  };

  CommandLineReader reader;
  std::size_t n = 0;
  for (const auto& size : sizes) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", " + size.name);
      const std::string text = size.text(++n);
      const std::string own_mark = std::string(kMark) + std::to_string(n) + " ";
      const bool has_nul = text.find('\0') != std::string::npos;
      node.clear_records();
      std::error_code ec;
      fs::remove(tts_calls, ec);
      fs::remove(tts_lines, ec);
      auto answer = app.invoke(row.command, row.payload(text), 60s);
      if (row.command == "preview_voice" && has_nul) {
        // Refused as before: a NUL would cut the spoken text short.
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().ends_with("text holds a NUL byte")) << answer.error();
      }
      if (!row.method.empty()) {
        std::vector<Json> records;
        ASSERT_TRUE(test::wait_until([&] {
          records.clear();
          for (const auto& r : node.records_for(row.method))
            if (r.dump().find(own_mark) != std::string::npos) records.push_back(r);
          return !records.empty();
        })) << "the Node program never got the text";
        for (const auto& r : records) {
          EXPECT_EQ(r["rawArgv"].dump().find(kMark), std::string::npos) << r["rawArgv"].dump().substr(0, 300);
          // As read: the text itself, or inside the JSON of a record.
          bool whole = false;
          for (const auto& a : r["argv"]) {
            const std::string read = a.get<std::string>();
            whole = whole || read == text || read.find(Json(text).dump()) != std::string::npos;
          }
          EXPECT_TRUE(whole) << "the Node program read the text cut or changed";
        }
      }
      if (row.speech && !has_nul) {
        ASSERT_TRUE(test::wait_until([&] { return test::read_file(tts_calls).find(own_mark) != std::string::npos; }))
            << "edge-tts never got the text";
        if (row.command == "preview_voice") {
          EXPECT_NE(test::read_file(tts_calls).find(text), std::string::npos) << "edge-tts read the text cut";
        }
        EXPECT_TRUE(test::wait_until([&] { return fs::exists(tts_lines); }));
        EXPECT_EQ(test::read_file(tts_lines).find(kMark), std::string::npos) << test::read_file(tts_lines).substr(0, 300);
      }
    }
  }
  reader.stop();
  EXPECT_TRUE(reader.seen().empty()) << "a command line held the owner's words: " << *reader.seen().begin();
}

}  // namespace
}  // namespace korv
