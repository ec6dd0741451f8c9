// The road out waits for the saves it accepted only as long as its bound: a
// save in place still waiting for another copy's write lock then is cut
// short. Its whole new text is in its copy already, so the next start keeps
// that copy beside the file, under a visible name, and says so. So it does
// for a save whose lock wait failed during the road out, and for one that
// never ran; of several saves of one file it names the newest.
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
  const std::string first(50'000, 'f'), second(60'000, 's'), third(70'000, 't');
  {
    test::E2eApp app({.home = home.path()});
    ASSERT_TRUE(app.started()) << app.started().error();
    test::OtherCopysLock other(home.path(), file);
    ASSERT_TRUE(other.held());
    // The first save gives up on the lock after its 10 s, during the road
    // out; the second, behind it, still waits when the quit's 15 s have
    // passed; the third never runs.
    const std::string path = Json(file.string()).dump();
    std::string js = "const k = window.__KORV__;";
    for (const auto* text : {&first, &second, &third})
      js += "k.invoke('fs_write_text_file', {path: " + path + ", content: " + Json(*text).dump() + "}).catch(() => {});";
    auto sent = app.eval(js + "await k.invoke('get_home_dir'); return null;", 60s);
    ASSERT_TRUE(sent) << sent.error();
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait_exit(60s), 128 + SIGTERM);
    EXPECT_NE(app.stderr_text().find("calls still unanswered: fs_write_text_file, fs_write_text_file\n"),
              std::string::npos)
        << app.stderr_text();
    EXPECT_EQ(test::read_file(file), "the earlier text");
  }

  test::E2eApp again({.home = home.path()});
  ASSERT_TRUE(again.started()) << again.started().error();
  ::kill(again.pid(), SIGTERM);
  ASSERT_TRUE(again.wait_exit(30s));
  // Each text kept, oldest first, and the newest named.
  const std::string cut = "[Files] A save of " + file.string() +
                          " was cut short before it wrote the file, which keeps its earlier content; its new content "
                          "is kept in ";
  const std::string err = again.stderr_text();
  const fs::path kept2 = work / "locked.txt.recovered (2)", kept3 = work / "locked.txt.recovered (3)";
  for (const auto& at : {kept, kept2, kept3}) EXPECT_NE(err.find(cut + at.string() + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[Files] Of the 3 saves of " + file.string() + " that were cut short, the newest is kept in " +
                     kept3.string() + "\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(test::read_file(kept) == first);
  EXPECT_TRUE(test::read_file(kept2) == second);
  EXPECT_TRUE(test::read_file(kept3) == third);
  EXPECT_EQ(test::read_file(file), "the earlier text");
  EXPECT_EQ(test::entry_names(home / ".korv/pending-saves"), std::set<std::string>{});
}

}  // namespace
}  // namespace korv
