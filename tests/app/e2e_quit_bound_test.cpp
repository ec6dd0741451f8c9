// The road out waits for the saves it accepted only as long as its bound: a
// save in place still waiting for another copy's write lock then is cut
// short. Its whole new text is in its copy already, so the next start keeps
// that copy beside the file, under a visible name, and says so.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "support/e2e_test.hpp"
#include "support/other_copys_lock.hpp"
#include "support/temp_dir.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class QuitBoundE2e : public test::E2eTest {
 protected:
  test::TempDir home{"korv-quit-bound"};
};

TEST_F(QuitBoundE2e, ASaveCutAtTheQuitsBoundIsKeptAtTheNextStart) {
  const fs::path work = home / "work", file = work / "locked.txt", kept = work / "locked.txt.recovered";
  fs::create_directories(work);
  test::write_file(file, "the earlier text");
  fs::create_hard_link(file, work / "locked.txt.second-name");  // so that a save writes it in place
  const std::string first(50'000, 'f'), second(60'000, 's');
  {
    test::E2eApp app({.home = home.path()});
    ASSERT_TRUE(app.started()) << app.started().error();
    test::OtherCopysLock other(home.path(), file);
    ASSERT_TRUE(other.held());
    // The first save gives up on the lock after its 10 s; the second, behind
    // it, still waits when the quit's 15 s have passed.
    const std::string path = Json(file.string()).dump();
    auto sent = app.eval("const k = window.__KORV__;"
                         "k.invoke('fs_write_text_file', {path: " + path + ", content: " + Json(first).dump() +
                             "}).catch(() => {});"
                         "k.invoke('fs_write_text_file', {path: " + path + ", content: " + Json(second).dump() +
                             "}).catch(() => {});"
                         "await k.invoke('get_home_dir'); return null;",
                         60s);
    ASSERT_TRUE(sent) << sent.error();
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait_exit(60s), 128 + SIGTERM);
    EXPECT_NE(app.stderr_text().find("calls still unanswered: fs_write_text_file"), std::string::npos)
        << app.stderr_text();
    EXPECT_EQ(test::read_file(file), "the earlier text");
  }

  test::E2eApp again({.home = home.path()});
  ASSERT_TRUE(again.started()) << again.started().error();
  ::kill(again.pid(), SIGTERM);
  ASSERT_TRUE(again.wait_exit(30s));
  EXPECT_NE(again.stderr_text().find("[Files] A save of " + file.string() +
                                     " was cut short before it wrote the file, which keeps its earlier content; its "
                                     "new content is kept in " + kept.string() + "\n"),
            std::string::npos)
      << again.stderr_text();
  EXPECT_TRUE(test::read_file(kept) == second);
  EXPECT_EQ(test::read_file(file), "the earlier text");
  EXPECT_EQ(test::entry_names(home / ".korv/pending-saves"), std::set<std::string>{});
}

}  // namespace
}  // namespace korv
