/*
 * Runs the install_ollama command from download to published engine and judges it by its answer
 * string, its progress events and the files it leaves. An archive is built in memory and served by
 * a loopback HTTP server, while a settings file in a temporary resource folder names its URL and
 * SHA-256. The command reads both, so a test must publish before it calls. What goes wrong on
 * purpose sits in the archive, the settings or the server's reply. After nearly every call the
 * tests also check that no staging folder is left and whether the engine's script was run.
 */
#include "hardware/engine_install.hpp"
#include "hardware_test_support.hpp"
#include "platform/crypto.hpp"

namespace korv::hardware {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::HardwareTest;
using test::ScriptedReply;
using Kind = ArchiveEntry::Kind;

constexpr const char* kArchivePath = "/download/ollama-linux-amd64.tar.zst";

// The download site and the release settings that point at it.
class EngineSite {
 public:
  explicit EngineSite(const fs::path& resources) : resources_(resources) {}
  // Without a given checksum the settings carry the archive's real one, so the install can only
  // fail later than the checksum check. Passing another makes settings and bytes disagree.
  // Publishing again takes over the same path, which is how a test offers v2 after v1.
  void publish(const std::string& archive, std::optional<std::string> sha256 = std::nullopt) {
    server.route("GET", kArchivePath, ScriptedReply::text(200, archive, "application/octet-stream"));
    write_release(server.url(kArchivePath), sha256.value_or(crypto::sha256_hex(archive)));
  }
  // Kept apart from publish so that a test can spoil the URL or the checksum while the served
  // archive stays as it is.
  void write_release(const std::string& url, const std::string& sha256) {
    test::write_file(resources_ / "ollama-engine.json", Json{{"url", url}, {"sha256", sha256}}.dump());
  }
  // Counts requests for the archive path since the server was made, whatever reply they got. The
  // count is never reset, so a test that installs several times has to subtract the earlier value.
  std::size_t downloads() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == kArchivePath;
    return n;
  }
  // Public so that a test can replace the scripted reply after publish has written matching
  // settings.
  test::LoopbackServer server{test::LoopbackServer::Scheme::Http};

 private:
  fs::path resources_;
};

// The members' order matters: resources_ is made first because site_ writes the settings into that
// folder and ipc_ is given the same path to read them from. If the two paths differed, the command
// would not see what a test publishes.
class EngineInstallTest : public HardwareTest {
 protected:
  // An engine archive whose bin/ollama records its runs in `calls`.
  std::string engine_archive(const std::string& version, test::EngineScript script = {},
                             std::vector<ArchiveEntry> extra = {}) {
    // The version is part of the file name, so scripts for v1, v2 and v3 do not overwrite each
    // other.
    const fs::path script_file = scratch_.path() / ("script-" + version);
    test::write_engine_script(script_file, script, calls());
    // The smallest engine that installs, with two traps: bin/ollama carries the set-user-id bit,
    // which must be dropped, and lib/x has a link text with two dots that is still allowed, since
    // ../bin/ollama read from lib ends at bin/ollama inside the folder.
    std::vector<ArchiveEntry> entries = {
        {.path = "bin", .mode = 0755, .kind = Kind::Dir},
        {.path = "bin/ollama", .content = test::read_file(script_file), .mode = 04755},
        {.path = "lib/ollama/VERSION", .content = version},
        {.path = "lib/x", .kind = Kind::Symlink, .link = "../bin/ollama"},
    };
    // Extra entries come after the engine's own, so they can link to bin/ollama, replace it, or
    // write through a link placed before them.
    entries.insert(entries.end(), extra.begin(), extra.end());
    return test::make_tar_zst(entries);
  }
  // The log lies in the scratch folder, not beside the engine, so a run from a staging folder
  // still shows after that folder has been removed.
  fs::path calls() const { return scratch_.path() / "engine-calls.log"; }
  // Staging folders are known by their install- prefix. The folder is checked first because
  // directory_iterator throws on a missing one, and a refused install may leave no managed folder
  // at all.
  std::vector<fs::path> staging_folders() const {
    std::vector<fs::path> out;
    if (!fs::exists(managed())) return out;
    for (const auto& e : fs::directory_iterator(managed()))
      if (e.path().filename().string().starts_with("install-")) out.push_back(e.path());
    return out;
  }

  test::TempDir resources_{"korv-hw-res"};
  EngineSite site_{resources_.path()};
  test::HardwareIpc ipc_{resources_.path()};
};

TEST_F(EngineInstallTest, AVerifiedArchiveIsPublishedAndAReinstallKeepsThePreviousEngine) {
  site_.publish(engine_archive("v1"));
  EXPECT_EQ(test::outcome(ipc_.call("install_ollama")), "\"installed\"");
  // The whole list is compared, so an extra, missing or reordered event fails the test.
  EXPECT_EQ(ipc_.app().payloads("ollama-install-progress"),
            (std::vector<std::string>{
                R"({"message":"Downloading the official Ollama engine to your user folder. No administrator access is required.","status":"downloading"})",
                R"({"message":"Memory engine installed and validated.","status":"installed"})"}));
  const fs::path current = managed() / "current";
  // The marker belongs to the published folder, next to the unpacked files.
  EXPECT_EQ(test::read_file(current / ".korv-install-complete"), "1");
  EXPECT_EQ(test::read_file(current / "lib/ollama/VERSION"), "v1");
  EXPECT_EQ(fs::read_symlink(current / "lib/x"), "../bin/ollama");
  // The entry was packed as 04755. Comparing for equality with 0755 fails if the set-user-id bit
  // survives as well as if the run bits are lost.
  EXPECT_EQ(fs::status(current / "bin/ollama").permissions(), fs::perms(0755)) << "no set-user-id bit";
  EXPECT_FALSE(fs::exists(current / "download.tar.zst"));
  EXPECT_TRUE(staging_folders().empty());

  // The engine is found now: a plain install changes nothing.
  EXPECT_EQ(test::outcome(ipc_.call("install_ollama", {{"forceReinstall", false}})), "\"already_installed\"");
  // Still one download, so the second call answered without fetching anything.
  EXPECT_EQ(site_.downloads(), 1u);

  // A forced reinstall goes ahead while no engine answers; twice, so the
  // second keeps the first reinstall's engine.
  site_.publish(engine_archive("v2"));
  EXPECT_EQ(test::outcome(ipc_.call("install_ollama", {{"forceReinstall", true}})), "\"installed\"");
  EXPECT_EQ(test::read_file(managed() / "previous/lib/ollama/VERSION"), "v1");
  site_.publish(engine_archive("v3"));
  EXPECT_EQ(test::outcome(ipc_.call("install_ollama", {{"forceReinstall", true}})), "\"installed\"");
  EXPECT_EQ(test::read_file(managed() / "current/lib/ollama/VERSION"), "v3");
  // Only one older engine is kept: after v3 the previous folder holds v2, and v1 is gone. This
  // also covers the case where a previous folder already exists and has to give way.
  EXPECT_EQ(test::read_file(managed() / "previous/lib/ollama/VERSION"), "v2");
  EXPECT_TRUE(staging_folders().empty());
}

TEST_F(EngineInstallTest, AnArchiveWithTheWrongChecksumIsNeverUnpackedOrRun) {
  const std::string archive = engine_archive("v1");
  // The checksum is a well-formed SHA-256 of other bytes, so it passes any check of its form and
  // fails only when compared with the downloaded file.
  site_.publish(archive, crypto::sha256_hex(archive + "tampered"));
  EXPECT_EQ(test::outcome(ipc_.call("install_ollama")),
            "ERR:[memory:install:archive_invalid] The engine archive is damaged. Retry setup.");
  // One download shows that the refusal came after the bytes had arrived, not from the settings.
  EXPECT_EQ(site_.downloads(), 1u);
  EXPECT_FALSE(fs::exists(calls())) << "bin/ollama ran";
  EXPECT_FALSE(fs::exists(managed() / "current"));
  EXPECT_TRUE(staging_folders().empty());
  // A finished install sends two events; here the second must be missing.
  EXPECT_EQ(ipc_.app().payloads("ollama-install-progress").size(), 1u);
}

TEST_F(EngineInstallTest, HostilePathsAndLinksStopTheInstall) {
  // Three refusals are told apart: a path that is bad by its text, a link that leads outside, and
  // an entry that would be written through a link.
  const std::string unsafe_path = "ERR:[memory:install:unsafe_archive] Engine archive contains an unsafe path. Installation stopped.";
  const std::string escaping_link =
      "ERR:[memory:install:unsafe_archive] Engine archive link escapes the installation folder. Installation stopped.";
  const std::string escaping_entry =
      "ERR:[memory:install:unsafe_archive] Engine archive entry escapes the installation folder. Installation stopped.";
  struct Row {
    const char* what;
    std::vector<ArchiveEntry> entries;
    std::string expected;
  };
  // Symbolic links are read from their own folder, hard links from the archive's root:
  // ../bin/ollama is fine as a symbolic link in lib but escapes as a hard link there. For lib/a/b,
  // ../../../x climbs from lib/a to lib, to the root, then out. In the chain, a/b leads to the
  // root, so a/b/.. is one above it. With a leading to its own folder, five steps through a stay
  // at the root and the five climbs after them all leave it, though the text seems to cancel out.
  const std::vector<Row> rows = {
      {"leading two dots", {{.path = "../evil", .content = "x"}}, unsafe_path},
      {"leading slash", {{.path = "/tmp/evil", .content = "x"}}, unsafe_path},
      {"two dots after other components", {{.path = "lib/../../evil", .content = "x"}}, unsafe_path},
      {"backslashes around two dots", {{.path = "lib\\..\\evil", .content = "x"}}, unsafe_path},
      {"a colon", {{.path = "C:evil", .content = "x"}}, unsafe_path},
      {"a symbolic link at the root climbing out", {{.path = "up", .kind = Kind::Symlink, .link = "../bin/ollama"}},
       escaping_link},
      {"an absolute symbolic link", {{.path = "lib/abs", .kind = Kind::Symlink, .link = "/etc/passwd"}}, escaping_link},
      {"a deep link climbing too far", {{.path = "lib/a/b", .kind = Kind::Symlink, .link = "../../../x"}}, escaping_link},
      {"a hard link climbing one level", {{.path = "lib/hard", .kind = Kind::Hardlink, .link = "../bin/ollama"}},
       escaping_link},
      {"a name that merely starts with two dots", {{.path = "..data/file", .content = "ok"}}, "\"installed\""},
      {"a hard link inside", {{.path = "lib/hard", .kind = Kind::Hardlink, .link = "bin/ollama"}}, "\"installed\""},
      // Links are judged by where they lead through the links before them,
      // not by their text: each of these looks inside on its own.
      {"a chain of links that each look inside",
       {{.path = "a/b", .kind = Kind::Symlink, .link = ".."},
        {.path = "c", .kind = Kind::Symlink, .link = "a/b/.."},
        {.path = "c/evil", .content = "x"}},
       escaping_link},
      {"a climb through a link to its own folder",
       {{.path = "a", .kind = Kind::Symlink, .link = "."},
        {.path = "up", .kind = Kind::Symlink, .link = "a/a/a/a/a/../../../../.."}},
       escaping_link},
      {"the engine itself such a link",
       {{.path = "a", .kind = Kind::Symlink, .link = "."},
        {.path = "bin/ollama", .kind = Kind::Symlink, .link = "../a/a/../../outside-engine"}},
       escaping_link},
      {"a later link changing where an earlier one leads",
       {{.path = "up", .kind = Kind::Symlink, .link = "c/.."}, {.path = "c", .kind = Kind::Symlink, .link = "."}},
       escaping_link},
      {"a hard link placing a symbolic link higher up",
       {{.path = "lib/s", .kind = Kind::Symlink, .link = "../bin/ollama"},
        {.path = "s", .kind = Kind::Hardlink, .link = "lib/s"}},
       escaping_link},
      {"a chain of links that stays inside",
       {{.path = "a", .kind = Kind::Symlink, .link = "lib"}, {.path = "b", .kind = Kind::Symlink, .link = "a/../bin/ollama"}},
       "\"installed\""},
      {"writing through a link", {{.path = "d", .kind = Kind::Symlink, .link = "lib"}, {.path = "d/evil", .content = "x"}},
       escaping_entry},
      {"a link replaced by a later file",
       {{.path = "lib/y", .kind = Kind::Symlink, .link = "../bin/ollama"}, {.path = "lib/y", .content = "plain"}},
       "\"installed\""},
  };
  for (const auto& row : rows) {
    // Without this, an engine installed by an earlier row would be found and the command would
    // answer already_installed instead of judging this archive.
    fs::remove_all(managed());
    // The log is shared by all rows; a run recorded by an accepted row would otherwise be blamed
    // on the next refused one.
    fs::remove(calls());
    site_.publish(engine_archive("v1", {}, row.entries));
    EXPECT_EQ(test::outcome(ipc_.call("install_ollama")), row.expected) << row.what;
    EXPECT_TRUE(staging_folders().empty()) << row.what;
    // Accepted rows do run the engine and publish it, so these two checks hold for refusals only.
    if (row.expected.starts_with("ERR")) {
      EXPECT_FALSE(fs::exists(calls())) << row.what << ": bin/ollama ran";
      EXPECT_FALSE(fs::exists(managed() / "current")) << row.what;
    }
  }
  EXPECT_FALSE(fs::exists(home_.path() / ".korv" / "evil"));
  EXPECT_FALSE(fs::exists(home_.path() / "evil"));
  EXPECT_FALSE(fs::exists(managed() / "evil"));
  // This reads the engine left by the last row, because each row clears the managed folder first.
  // A row added after the link replaced by a later file would break it.
  EXPECT_EQ(test::read_file(managed() / "current/lib/y"), "plain");
}

TEST_F(EngineInstallTest, DownloadsThatCannotBeTrustedOrCompletedFailCleanly) {
  const std::string good = engine_archive("v1");
  struct Row {
    const char* what;
    std::function<void()> arrange;
    std::string expected;
    // Requests for the archive this row may cause: 0 means the settings were refused before any
    // download, 1 means the failure came from the reply or the file.
    std::size_t downloads;
  };
  const std::string download_failed =
      "ERR:[memory:install:download_failed] Cannot download Ollama. Check your internet connection or proxy, then "
      "retry.";
  // The last three rows publish with a true checksum, so they get past it and fail one step later
  // each: at decompressing, at reading the tar archive, and at running the unpacked engine, whose
  // version call exits with 1.
  const std::vector<Row> rows = {
      {"no release settings", [&] { fs::remove(resources_.path() / "ollama-engine.json"); }, download_failed, 0},
      {"plain http to another machine",
       [&] { site_.write_release("http://example.com/o.tar.zst", crypto::sha256_hex(good)); }, download_failed, 0},
      {"a checksum that is not SHA-256 hex",
       [&] { site_.write_release(site_.server.url(kArchivePath), "abc"); }, download_failed, 0},
      {"HTTP 404",
       [&] {
         // Publishing first writes valid settings; the route is then replaced, so that the reply
         // alone is at fault. The next two rows do the same.
         site_.publish(good);
         site_.server.route("GET", kArchivePath, ScriptedReply::text(404, "gone"));
       },
       "ERR:[memory:install:download_status] Official Ollama download returned HTTP 404. Retry later.", 1},
      {"an empty body without a length",
       [&] {
         site_.publish(good);
         ScriptedReply empty = ScriptedReply::text(200, "");
         // Chunked, the reply declares no length, so the empty body cannot be noticed by comparing
         // sizes and has to be caught as such.
         empty.chunked = true;
         site_.server.route("GET", kArchivePath, empty);
       },
       "ERR:[memory:install:download_incomplete] Incomplete memory engine download. Retry setup.", 1},
      {"a body shorter than its length",
       [&] {
         site_.publish(good);
         ScriptedReply cut = ScriptedReply::text(200, good.substr(0, good.size() / 2), "application/zstd");
         // The missing bytes are the rest of the archive: of 1001 bytes, 500 are sent and 501 are
         // short.
         cut.short_by = good.size() - good.size() / 2;
         site_.server.route("GET", kArchivePath, cut);
       },
       "ERR:[memory:install:download_incomplete] Incomplete memory engine download. Retry setup.", 1},
      {"a verified file that is no zstd stream", [&] { site_.publish("plain bytes, no archive"); },
       "ERR:[memory:install:archive_invalid] The engine archive is damaged. Retry setup.", 1},
      {"a zstd stream that holds no tar archive", [&] { site_.publish(test::make_zstd("plain bytes, no tar")); },
       "ERR:[memory:install:archive_invalid] Cannot read engine archive. Retry setup.", 1},
      {"an engine that cannot run", [&] { site_.publish(engine_archive("bad", {.version_exit = 1})); },
       "ERR:[memory:install:binary_invalid] The downloaded memory engine cannot run. Check operating-system support "
       "and retry.",
       1},
  };
  // The server's count runs on through all rows, so each row is judged by its difference from the
  // one before.
  std::size_t before = 0;
  for (const auto& row : rows) {
    row.arrange();
    EXPECT_EQ(test::outcome(ipc_.call("install_ollama")), row.expected) << row.what;
    EXPECT_EQ(site_.downloads() - before, row.downloads) << row.what;
    before = site_.downloads();
    EXPECT_TRUE(staging_folders().empty()) << row.what;
    // Also holds for the engine that cannot run: it is tried before it is published, not after.
    EXPECT_FALSE(fs::exists(managed() / "current")) << row.what;
  }
}

TEST_F(EngineInstallTest, AnAnsweringEngineIsNeverReplaced) {
  // Making this API is enough for an engine to answer; no engine file is put into the managed
  // folder, so the answers below rest on the running one.
  test::OllamaApi api;
  site_.publish(engine_archive("v1"));
  EXPECT_EQ(test::outcome(ipc_.call("install_ollama")), "\"already_installed\"");
  EXPECT_EQ(test::outcome(ipc_.call("install_ollama", {{"forceReinstall", true}})),
            "ERR:[memory:install:engine_in_use] Ollama is already running. Reinstall will not stop or replace an "
            "active engine. Quit Ollama yourself, then retry Reinstall Engine.");
  // A good archive was on offer, so zero downloads means that both calls stopped before fetching
  // it.
  EXPECT_EQ(site_.downloads(), 0u);
  EXPECT_TRUE(ipc_.app().payloads("ollama-install-progress").empty());
}

TEST_F(EngineInstallTest, AStagingFolderLeftByThisProcessIdIsClearedFirst) {
  // The command runs inside this process, so this is the very name its staging folder will get.
  test::write_file(managed() / ("install-" + std::to_string(::getpid())) / "stale" / "file", "old");
  test::write_file(managed() / "install-1" / "other", "another process's");
  site_.publish(engine_archive("v1"));
  EXPECT_EQ(test::outcome(ipc_.call("install_ollama")), "\"installed\"");
  // Had the old folder been reused as it was, its stale file would have been published with the
  // engine.
  EXPECT_FALSE(fs::exists(managed() / "current" / "stale"));
  // Only the folder with this process's own number is cleared; another may belong to an install
  // still under way.
  EXPECT_TRUE(fs::exists(managed() / "install-1" / "other"));
}

}  // namespace
}  // namespace korv::hardware
