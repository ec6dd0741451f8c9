// The Source Pack through the real program: the save dialog on the desktop
// portal (answered by the stand-in portal), and downloads over HTTPS from a
// loopback server that answers for names under the release storage's domain.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/e2e_test.hpp"
#include "support/https_server.hpp"
#include "support/stand_in_portal.hpp"
#include "support/temp_dir.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One program run covers the dialog first and the downloads after it, since the path picked in the
// second dialog is the destination of the first download.
TEST(SourcePackE2e, SaveDialogDownloadAndARedirectOffTheStorageRefused) {
  if (auto why = test::e2e_unavailable(/*needs_session_bus=*/true)) GTEST_SKIP() << *why;
  test::StandInPortal portal;
  ASSERT_TRUE(portal.ready());
  // Has to exist before the program starts, because its port goes into the program's environment
  // below.
  test::LoopbackServer server;
  // The ZIP signature's 4 bytes plus 15 of text make 19, the count the download's answer must
  // report.
  const std::string zip = std::string("PK\x03\x04", 4) + "editable source";
  server.route("GET", "/source-pack/korvane.zip", test::ScriptedReply::text(200, zip, "application/zip"));
  // The target has the same port and a path that does serve the archive, so only the host name
  // sets it apart from the good download.
  server.route("GET", "/source-pack/moved.zip",
               test::ScriptedReply::redirect(302, fmt::format("https://evil.example:{}/source-pack/korvane.zip", server.port())));
  const auto url = [&](const char* path) { return fmt::format("https://pack.releases.korvane.dev:{}{}", server.port(), path); };

  test::TempDir home;
  // Both names resolve to the loopback server, so a redirect that was followed would show up in
  // its request count.
  test::E2eApp app({.home = home.path(),
                    .env = {{"GTK_USE_PORTAL", "1"},
                            {"KORV_E2E_CA_BUNDLE", test::test_certificates().ca_pem.string()},
                            {"KORV_E2E_RESOLVE", fmt::format("pack.releases.korvane.dev:{0}:127.0.0.1,evil.example:{0}:127.0.0.1",
                                                             server.port())}}});
  ASSERT_TRUE(app.started()) << app.started().error();

  // Set before the call, which returns only once the dialog is answered. A cancelled dialog is a
  // success holding null, not an error.
  portal.answer("cancel");
  auto picked = app.invoke("pick_source_pack_save_path", {{"defaultFilename", ""}}, 60s);
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_TRUE(picked->is_null());
  EXPECT_NE(portal.requests().find("Save Korvane Editable Source Pack"), std::string::npos) << portal.requests();
  EXPECT_NE(portal.requests().find("('ZIP archive', [(uint32 0, '*.zip')])"), std::string::npos) << portal.requests();
  const fs::path destination = home / "Source Pack.zip";
  portal.answer(destination.string());
  // An error becomes "failed", which can never equal the absolute path.
  EXPECT_EQ(app.invoke("pick_source_pack_save_path", {{"defaultFilename", "korvane.zip"}}, 60s).value_or("failed"),
            destination.string());

  auto done = app.invoke("download_source_pack_file", {{"url", url("/source-pack/korvane.zip")}, {"destination", destination.string()}}, 60s);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->dump(), fmt::format("{{\"bytes\":{},\"path\":{}}}", zip.size(), Json(destination.string()).dump()));
  EXPECT_EQ(test::read_file(destination), zip);

  const fs::path other = home / "other.zip";
  EXPECT_EQ(app.invoke("download_source_pack_file", {{"url", url("/source-pack/moved.zip")}, {"destination", other.string()}}, 60s).error(),
            "The Source Pack download URL did not pass the security check.");
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(fs::exists(home / "other.zip.part"));
  // One request for the archive and one for the redirect; a third would mean the redirect was
  // followed.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace korv
