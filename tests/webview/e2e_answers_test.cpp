// Answers through the real program, many at once: large answers each reach
// their own call while the program's memory stays bounded, a POSTed call's
// answer settles in its turn among the answers that come by message, and a
// place the page kept for a POST that never comes holds the quit briefly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/e2e_test.hpp"
#include "support/file_reads.hpp"
#include "support/temp_dir.hpp"
#include "webview/call_order.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AnswersE2e : public E2eTest {
 protected:
  TempDir home{"korv-answers"};
  fs::path work() const { return home / "work"; }
  std::string at(const std::string& name) const { return Json((work() / name).string()).dump(); }
};

// A process's resident memory, in bytes (0 once it is gone).
std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// The highest resident memory of `pid` while `run` runs.
template <class Run>
std::size_t peak_while(pid_t pid, Run run) {
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{resident_bytes(pid)};
  std::thread watch([&] {
    while (!done) {
      const std::size_t now = resident_bytes(pid);
      if (now > peak) peak = now;
      std::this_thread::sleep_for(20ms);
    }
  });
  run();
  done = true;
  watch.join();
  return peak;
}

// Reads of 3.5 MB images sent at once, 64, 100 and 300 of them: each is
// answered with its own image, whole, and the program's resident memory
// grows by less than kMostGrowth, however many are sent (unbounded, 100
// such reads took it past 2 GB, 300 near 5 GB).
TEST_F(AnswersE2e, ManyLargeReadsAtOnceEachGetTheirOwnImageWithinAMemoryBound) {
  constexpr int kImages = 20;
  constexpr std::size_t kImageBytes = 3'500'000;
  constexpr std::size_t kMostGrowth = std::size_t{3} << 29;  // 1.5 GiB
  fs::create_directories(work());
  for (int i = 0; i < kImages; ++i) {
    // A head of its own (12 bytes: whole base64 groups), then filler.
    char head[13];
    std::snprintf(head, sizeof head, "KORVIMAGE%03d", i % 1000);
    std::string bytes(kImageBytes, '\0');
    for (std::size_t b = 12; b < bytes.size(); ++b) bytes[b] = static_cast<char>((b * 131 + i) & 0xff);
    bytes.replace(0, 12, head);
    test::write_file(work() / ("image" + std::to_string(i) + ".png"), bytes);
  }
  const std::size_t url_length = std::string("data:image/png;base64,").size() + (kImageBytes + 2) / 3 * 4;
  E2eApp app({.home = home.path()});
  ASSERT_TRUE(app.started()) << app.started().error();
  const std::size_t before = resident_bytes(app.pid());
  for (int calls : {64, 100, 300}) {
    Result<Json> r = fail("not run");
    const std::size_t peak = peak_while(app.pid(), [&] {
      r = app.eval("const k = window.__KORV__, bad = [];"
                   "const all = []; for (let i = 0; i < " + std::to_string(calls) + "; i++) {"
                   "  const n = i % " + std::to_string(kImages) + ";"
                   "  const head = 'data:image/png;base64,' + btoa('KORVIMAGE' + String(n).padStart(3, '0'));"
                   "  all.push(k.invoke('fs_read_image_data_url', {path: " + Json(work().string()).dump() +
                       " + '/image' + n + '.png'}).then("
                   "    v => { if (v.length !== " + std::to_string(url_length) + " || !v.startsWith(head))"
                   "             bad.push(i + ': ' + v.length + ' ' + v.slice(0, 40)); },"
                   "    e => bad.push(i + ': ' + e)));"
                   "}"
                   "await Promise.all(all); return {bad: bad.slice(0, 10), count: bad.length};",
                   300s);
    });
    ASSERT_TRUE(r) << calls << ": " << r.error();
    EXPECT_EQ((*r)["count"], 0) << calls << " at once: " << r->dump();
    EXPECT_LT(peak - std::min(before, peak), kMostGrowth) << calls << " at once: " << (peak >> 20) << " MiB, from "
                                                          << (before >> 20) << " MiB";
  }
}

// A save large enough to go by a POST, then a read of the same file sent by
// message without waiting; and a read that goes by a POST (its arguments
// padded past the POST's bound, its answer a 1.9 MB text), then a save of
// the file: 20 rounds each, and every pair settles in the order sent, with
// what the program ran in that order.
TEST_F(AnswersE2e, APostedCallsAnswerSettlesInItsTurn) {
  fs::create_directories(work());
  const std::string big(1'900'000, 'o');
  test::write_file(work() / "read-first.txt", big);
  E2eApp app({.home = home.path()});
  ASSERT_TRUE(app.started()) << app.started().error();
  auto r = app.eval(
      "const k = window.__KORV__, wrong = [];"
      "const note = (seen, name, p) => p.then(v => { seen.push(name); return v; },"
      "                                       e => { seen.push(name + ': ' + e); return null; });"
      "const pad = 'p'.repeat(70000);"
      "for (let round = 0; round < 20; round++) {"
      "  const text = String(round).repeat(40000), seen = [];"
      "  const save = note(seen, 'save', k.invoke('fs_write_text_file', {path: " + at("save-first.txt") +
          ", content: text}));"
      "  const read = note(seen, 'read', k.invoke('fs_read_text_file', {path: " + at("save-first.txt") + "}));"
      "  const got = (await Promise.all([save, read]))[1];"
      "  if (seen.join() !== 'save,read' || got !== text) wrong.push('save then read ' + round + ': ' + seen.join());"
      "}"
      "for (let round = 0; round < 20; round++) {"
      "  const seen = [];"
      "  const read = note(seen, 'read', k.invoke('fs_read_text_file', {path: " + at("read-first.txt") + ", pad}));"
      "  const save = note(seen, 'save', k.invoke('fs_write_text_file', {path: " + at("read-first.txt") +
          ", content: 'o'.repeat(1900000 - round - 1)}));"
      "  const got = (await Promise.all([read, save]))[0];"
      "  if (seen.join() !== 'read,save' || got === null || got.length !== 1900000 - round)"
      "    wrong.push('read then save ' + round + ': ' + seen.join() + ' ' + (got && got.length));"
      "}"
      "return wrong;",
      240s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::array()) << r->dump();
}

// The page kept a place for a large save whose POST does not come (the
// program holds it a minute); the window closes: the road out waits for that
// POST a few seconds, not its whole bound, and says so. (The page's message
// that kept the place reaches the program before the evaluation's answer.)
TEST_F(AnswersE2e, AKeptPlaceWhosePostNeverComesHoldsTheQuitBriefly) {
  fs::create_directories(work());
  E2eApp app({.home = home.path(), .env = {{"KORV_E2E_HOLD_POSTS", "60000"}}});
  ASSERT_TRUE(app.started()) << app.started().error();
  ASSERT_TRUE(app.eval("window.__KORV__.invoke('fs_write_text_file', {path: " + at("held.txt") +
                       ", content: 'h'.repeat(200000)}).catch(() => {}); return null;"));
  const auto closed = std::chrono::steady_clock::now();
  ASSERT_TRUE(app.close_main_window());
  const auto code = app.wait_exit(60s);
  const auto took = std::chrono::steady_clock::now() - closed;
  ASSERT_TRUE(code.has_value()) << "the program did not end";
  EXPECT_LT(took, webview::QUIT_KEPT_WAIT + 8s) << std::chrono::duration<double>(took).count() << " s; "
                                                << app.stderr_text().substr(0, 3000);
  EXPECT_NE(app.stderr_text().find("no longer waits for the data of call"), std::string::npos)
      << app.stderr_text().substr(0, 3000);
}

}  // namespace
}  // namespace korv::test
