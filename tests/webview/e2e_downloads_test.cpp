// A frame of window "main" (the page's policy admits loopback frames) cannot
// save a file: the attachment it loads and the download link it follows are
// both refused, nothing reaches the download folder or the home folder, and a
// file already there under the download's name keeps its content.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "support/e2e_test.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;

constexpr char kName[] = "main-download.bin";
constexpr char kKept[] = "the user's own file";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every file below `home` named like the download, but the two kept ones.
std::vector<fs::path> downloads_below(const fs::path& home, const std::vector<fs::path>& kept) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (!entry.path().filename().string().starts_with("main-download")) continue;
    if (std::find(kept.begin(), kept.end(), entry.path()) == kept.end()) out.push_back(entry.path());
  }
  return out;
}

class DownloadsE2e : public E2eTest {};

TEST_F(DownloadsE2e, AFrameOfTheMainPageSavesNoFile) {
  LoopbackServer server{LoopbackServer::Scheme::Http};
  auto attachment = ScriptedReply::text(200, "not for the disk", "application/octet-stream");
  attachment.headers.push_back({"Content-Disposition", std::string("attachment; filename=\"") + kName + "\""});
  server.route("GET", "/attachment.bin", attachment);
  server.route("GET", "/plain.txt", ScriptedReply::text(200, "not for the disk either"));
  server.route("GET", "/link.html",
               ScriptedReply::text(200,
                                   std::string(R"(<a id="d" download=")") + kName +
                                       R"(" href="/plain.txt">save</a><script>d.click()</script>)",
                                   "text/html"));

  // A download folder named as the desktop names it, and a file of the
  // download's name in it and in the home folder.
  TempDir home;
  const fs::path folder = home.path() / "Downloads";
  fs::create_directories(folder);
  fs::create_directories(home.path() / ".config");
  write_file(home.path() / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  const std::vector<fs::path> kept = {folder / kName, home.path() / kName};
  for (const auto& path : kept) write_file(path, kKept);

  E2eApp app(E2eOptions{.home = home.path()});
  ASSERT_TRUE(app.started()) << app.started().error();
  const std::string frames = "for (const src of " +
                             Json::array({server.url("/attachment.bin"), server.url("/link.html")}).dump() +
                             R"() {
      const f = document.createElement('iframe');
      f.src = src;
      document.body.appendChild(f);
    }
    return true;)";
  ASSERT_EQ(app.eval(frames).value_or(Json("failed")), Json(true));

  // Both frames loaded, and both downloads started and were refused. The
  // link's download may be cancelled before its request goes out, so only
  // the frames' own addresses are sure to reach the server.
  EXPECT_TRUE(wait_until([&] { return count_of(app.stderr_text(), "[webview] a download was refused\n") >= 2; }))
      << app.stderr_text();
  for (const char* path : {"/attachment.bin", "/link.html"}) {
    bool asked = false;
    for (const auto& r : server.requests()) asked = asked || r.path == path;
    EXPECT_TRUE(asked) << path;
  }
  // A file written later is still found once the program has ended.
  ASSERT_TRUE(app.close_main_window());
  ASSERT_TRUE(app.wait_exit(30s).has_value());
  EXPECT_EQ(downloads_below(home.path(), kept), std::vector<fs::path>{});
  for (const auto& path : kept) EXPECT_EQ(read_file(path), kKept) << path;
}

}  // namespace
}  // namespace korv::test
