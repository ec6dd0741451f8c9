// A document save killed at any moment, or cut short by a full disk, leaves
// the old document or the new one, never an empty or a cut one. The writer is
// this test program started again with KORV_DOCUMENT_WRITER_HOME set: before
// main runs it saves every document, in a loop until the test kills it, or
// once under a file size limit, printing each save's answer.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <thread>

#include "core/process.hpp"
#include "core/sys_error.hpp"
#include "data_fixture.hpp"
#include "document_rows.hpp"
#include "startup/stale_temporaries.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDocumentWriterHome = "KORV_DOCUMENT_WRITER_HOME";
constexpr const char* kDocumentWriterSizeLimit = "KORV_DOCUMENT_WRITER_SIZE_LIMIT";
// Larger than the limit below, the old one smaller.
constexpr std::size_t kDocumentSizeLimit = 64 * 1024;

std::string old_document() { return std::string(50 * 1024, 'a'); }
std::string new_document() { return std::string(100 * 1024, 'b'); }

void say_to_test(const std::string& line) { (void)!::write(1, (line + "\n").data(), line.size() + 1); }

[[noreturn]] void write_documents(const char* home, const char* size_limit) {
  data::ScopedHomeFolder scoped(fs::path{home});
  const auto rows = document_rows();
  if (size_limit) {
    // A full disk as one process meets it: writes past the limit fail (EFBIG).
    const auto limit = static_cast<rlim_t>(std::strtoull(size_limit, nullptr, 10));
    const rlimit bound{limit, limit};
    std::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) std::_Exit(4);
    for (const auto& row : rows) {
      auto saved = row.save(new_document());
      say_to_test(saved ? "saved" : saved.error());
    }
    std::_Exit(0);
  }
  const std::string a = old_document(), b = new_document();
  for (unsigned long n = 0;; ++n) {
    for (const auto& row : rows)
      if (!row.save(n % 2 ? b : a)) std::_Exit(3);
    // The test waits for this before it picks its moment.
    if (n == 0) say_to_test("ready");
  }
}

[[maybe_unused]] const bool document_writer_child = [] {
  if (const char* home = std::getenv(kDocumentWriterHome)) write_documents(home, std::getenv(kDocumentWriterSizeLimit));
  return false;
}();

class DocumentWriter : public DataTest {
 protected:
  std::shared_ptr<process::Child> start(std::optional<std::size_t> size_limit = std::nullopt) {
    process::SpawnOptions options{.program = "/proc/self/exe", .args = {"--gtest_filter=-*"}};
    options.env.set[kDocumentWriterHome] = home().string();
    if (size_limit) options.env.set[kDocumentWriterSizeLimit] = std::to_string(*size_limit);
    auto child = process::spawn(options);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    return child ? std::move(*child) : nullptr;
  }

  // The atomic writer's temporaries in the folders that hold documents.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (const auto& row : document_rows()) {
      const auto folder = (data() / row.file).parent_path();
      const auto prefix = "." + (data() / row.file).filename().string() + ".";
      for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with(prefix)) names.push_back(row.file + ": " + e.path().filename().string());
    }
    return names;
  }
};

TEST_F(DocumentWriter, KilledAtAnyMomentLeavesTheOldOrTheNewDocument) {
  const std::string a = old_document(), b = new_document();
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 5000);
  constexpr int kRuns = 100;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    auto child = start();
    ASSERT_TRUE(child);
    process::LineReader out(child->take_stdout());
    auto line = out.next_line();
    ASSERT_TRUE(line && *line && **line == "ready") << "the writer did not start";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_TRUE(child->kill(SIGKILL));
    auto status = child->wait();
    ASSERT_TRUE(status);
    ASSERT_EQ(status->signal, SIGKILL) << status->describe();
    for (const auto& row : document_rows()) {
      const std::string held = get(row.file);
      ASSERT_TRUE(held == a || held == b) << row.file << " holds " << held.size() << " bytes";
    }
  }
  // What the kills left, start-up removes (an avatar's name may look like a
  // temporary, so that folder is left alone).
  const auto left = temporaries();
  RecordProperty("temporaries_left_by_kills", static_cast<int>(left.size()));
  TempDir temp_folder("korv-kill-tmp");
  startup::remove_stale_temporaries(data(), temp_folder.path());
  std::vector<std::string> kept;
  for (const auto& name : temporaries())
    if (!name.starts_with("avatars/")) kept.push_back(name);
  EXPECT_EQ(kept, std::vector<std::string>{}) << left.size() << " were left by the kills";
}

TEST_F(DocumentWriter, AFullDiskFailsTheSaveAndLeavesTheOldDocumentWhole) {
  for (const auto& row : document_rows()) ASSERT_TRUE(row.save(old_document())) << row.file;
  auto child = start(kDocumentSizeLimit);
  ASSERT_TRUE(child);
  process::LineReader out(child->take_stdout());
  for (const auto& row : document_rows()) {
    SCOPED_TRACE(row.file);
    auto line = out.next_line();
    ASSERT_TRUE(line && *line);
    EXPECT_EQ(**line, row.write_error + errno_text(EFBIG));
    const std::string held = get(row.file);
    EXPECT_TRUE(held == old_document()) << "the old document is no longer whole: " << held.size() << " bytes";
    EXPECT_TRUE(row.read() == Result<std::string>(old_document())) << "not read back as it was";
  }
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace korv::test
