// The Source Pack commands through the real command table and dispatcher,
// downloading over real HTTPS from a loopback server that answers for names
// under the release storage's domain.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "data/data_folder.hpp"
#include "files/file_ops.hpp"
#include "files/source_pack.hpp"
#include "files_ipc.hpp"
#include "platform/http/http_client.hpp"
#include "support/answering_dialogs.hpp"
#include "support/https_server.hpp"
#include "support/deep_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The command answers a failure as a plain JSON string starting with "error: ", so the tests
// compare a whole answer with these constants. A changed wording fails them.
constexpr const char* kSecurity = "error: The Source Pack download URL did not pass the security check.";
constexpr const char* kDestination = "error: Choose an absolute .zip destination for the Source Pack.";
// 16 bytes: the four-byte ZIP signature and 12 of text. The two literals stay apart because a hex
// escape takes as many hex digits as follow it: joined, \x04 and the "a" of "archive" would become
// the single byte \x4a.
const std::string kZip = std::string("PK\x03\x04", 4) + "archive body";

class SourcePack : public ::testing::Test {
 protected:
  // The members are already built when this body runs, so the server has its port. The refused
  // hosts "releases.korvane.dev" and "evil.example" resolve to the loopback server too: a request
  // wrongly sent to them would arrive there and be counted, rather than fail at name lookup and
  // pass for a refusal.
  SourcePack() {
    http::set_ca_bundle_for_testing(test::test_certificates().ca_pem);
    std::vector<std::string> resolve;
    for (const char* host : {"pack.releases.korvane.dev", "mirror.releases.korvane.dev", "releases.korvane.dev",
                             "evil.example"})
      resolve.push_back(fmt::format("{}:{}:127.0.0.1", host, server_.port()));
    http::testing::set_resolve_overrides(resolve);
    // Answers paths that a test has not routed itself. Under /source-pack/ any name gets the small
    // ZIP, so tests route just the replies that must differ.
    server_.fallback([](const test::RecordedRequest& r) {
      if (r.path.starts_with("/source-pack/")) return test::ScriptedReply::text(200, kZip, "application/zip");
      return test::ScriptedReply::text(404, "no such pack");
    });
  }
  // Both settings belong to the process, not to the fixture, and would otherwise carry over into
  // later tests. This body runs before the members are destroyed, so the server still exists here.
  ~SourcePack() override {
    http::testing::set_resolve_overrides({});
    http::set_ca_bundle_for_testing(std::nullopt);
  }

  std::string url(const std::string& path, const std::string& host = "pack.releases.korvane.dev") const {
    return fmt::format("https://{}:{}{}", host, server_.port(), path);
  }
  // Blocks until the command has answered: an object with "bytes" and "path" on success, an error
  // string otherwise. A test that must act while a download runs uses std::async or ipc_.send
  // instead.
  json download(const std::string& u, const std::string& destination) {
    return ipc_.value("download_source_pack_file", {{"url", u}, {"destination", destination}});
  }
  std::string dest(const std::string& name) const { return (dir_ / name).string(); }
  // Whether the partial file of a running download shows up.
  bool partial_file_appears(const std::string& name) const {
    return test::wait_until([&] { return fs::exists(dir_ / name); });
  }
  // Everything in the download folder, to show nothing was left behind.
  std::vector<std::string> left_in_folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to compare with a fixed list. The
    // order is by byte: "Pack" comes before "a-file", capitals being lower than small letters.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members are destroyed in reverse order: the command table goes first, while the server and the
  // folder it works with still exist.
  test::TempDir dir_;
  test::LoopbackServer server_;
  test::FilesIpc ipc_;
};

// A download folder past 4,096 bytes that a save made is reached as well.
TEST_F(SourcePack, AFolderPastPathMaxThatASaveMadeIsReached) {
  std::string deep = dir_.path().string();
  // 20 names of 240 bytes, each with its slash, add 4,820 bytes, which passes 4,096 whatever the
  // temporary folder is called. Each single name stays under the usual limit of 255.
  for (int i = 0; i < 20; ++i) deep += "/" + std::string(240, static_cast<char>('a' + i));
  // The save creates the missing folders on the way. It has to come first, because a download into
  // a folder that does not exist is refused (see DestinationRule).
  ASSERT_TRUE(file_browser::fs_write_binary_file(deep + "/made.bin", Bytes{{1}}));
  EXPECT_EQ(download(url("/source-pack/a.zip"), deep + "/pack.zip"),
            (json{{"bytes", kZip.size()}, {"path", deep + "/pack.zip"}}));
  // The result is looked up in the tree by its path relative to the download folder, since a path
  // this long cannot be handed to the system in one piece. The + 1 below drops the slash after the
  // folder.
  const auto files = test::read_tree(dir_.path());
  const std::string rel = deep.substr(dir_.path().string().size() + 1) + "/pack.zip";
  ASSERT_TRUE(files.contains(rel));
  EXPECT_EQ(files.at(rel).content, kZip);
}

// The rule is applied to the parsed URL, not to its spelling: https, a host below
// releases.korvane.dev but not that name itself, and a path under /source-pack/. Scheme and host
// ignore case, the path does not. Backslashes count as slashes, tabs and newlines drop out, and
// %2e works as a dot in "." and ".." segments, while %2f does not separate. Text that does not
// parse gets the other error.
TEST_F(SourcePack, UrlRuleAfterParsing) {
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string url;
    const char* expected;  // "ok", or the error
  } cases[] = {
      {url("/source-pack/x.zip"), "ok"},
      {"HTTPS://PACK.Releases.KORVANE.dev:" + port + "/source-pack/x.zip", "ok"},
      {"https://u:p@pack.releases.korvane.dev:" + port + "/source-pack/x.zip?v=1#part", "ok"},
      {url("/x/../source-pack/x.zip"), "ok"},
      {url("/source-pack/%2e/x.zip"), "ok"},
      {"https://pack.releases.korvane.dev:" + port + "\\source-pack\\x.zip", "ok"},
      {" \thttps://pack.releases.korvane.dev:" + port + "/source-\npack/x.zip ", "ok"},
      {"http://pack.releases.korvane.dev:" + port + "/source-pack/x.zip", kSecurity},
      {url("/source-pack/x.zip", "releases.korvane.dev"), kSecurity},
      {url("/source-pack/x.zip", "releases.korvane.dev.evil.example"), kSecurity},
      {url("/source-pack/x.zip", "evilreleases.korvane.dev"), kSecurity},
      {url("/source-pack/x.zip", "pack.releases.korvane.dev."), kSecurity},
      {url("/source-pack/x.zip", "127.0.0.1"), kSecurity},
      {url("/source-pack/x.zip", "[::1]"), kSecurity},
      {"https://pack.releases.korvane.dev@evil.example:" + port + "/source-pack/x.zip", kSecurity},
      {url("/source-pack"), kSecurity},
      {url("/Source-Pack/x.zip"), kSecurity},
      {url("/source-pack/../other/x.zip"), kSecurity},
      {url("/source-pack/%2E%2e/other/x.zip"), kSecurity},
      {url("/source-pack%2fx.zip"), kSecurity},
      {"wss://pack.releases.korvane.dev/source-pack/x.zip", kSecurity},
      {"file:///source-pack/x.zip", kSecurity},
      {"about:blank", kSecurity},
      {"", "error: Invalid Source Pack URL"},
      {"pack.releases.korvane.dev/source-pack/x.zip", "error: Invalid Source Pack URL"},
      {"https:///source-pack/x.zip", kSecurity},  // the host is "source-pack"
      {"https://", "error: Invalid Source Pack URL"},
      {"https://999.1.1.1/source-pack/x.zip", "error: Invalid Source Pack URL"},
      {"https://pack.releases.korvane.dev:65536/source-pack/x.zip", "error: Invalid Source Pack URL"},
      {"https://pack releases.korvane.dev/source-pack/x.zip", "error: Invalid Source Pack URL"},
  };
  // The server's record of requests grows over the whole test, so this counts the accepted cases
  // so far. A refused URL that was fetched anyway would show up as one request too many at the
  // next check.
  std::size_t fetched = 0;
  for (const auto& c : cases) {
    const auto got = download(c.url, dest("pack.zip"));
    if (std::string(c.expected) == "ok") {
      ++fetched;
      EXPECT_EQ(got, (json{{"bytes", kZip.size()}, {"path", dest("pack.zip")}})) << c.url;
      // An assertion rather than an expectation, because back() below needs a recorded request and
      // must see the one of this case.
      ASSERT_EQ(server_.requests().size(), fetched) << c.url;
      // The target shows what was really sent: dot segments are resolved and the query is kept,
      // but the fragment is not sent, so "?v=1#part" arrives as "?v=1".
      EXPECT_EQ(server_.requests().back().target, c.url.find("?v=1") != std::string::npos ? "/source-pack/x.zip?v=1"
                                                                                            : "/source-pack/x.zip")
          << c.url;
    } else {
      EXPECT_EQ(got, c.expected) << c.url;
    }
  }
  // Refused URLs never reached the network.
  EXPECT_EQ(server_.requests().size(), fetched);
}

// A destination must be absolute and its name must end in .zip in any case. ".zip" alone is
// refused, being a name without an extension, and so is a trailing slash, which leaves no file
// name. These are refused with one message; trouble with the folder itself has its own.
TEST_F(SourcePack, DestinationRule) {
  // A plain file where a folder is needed. "a-file/pack.zip" therefore fails with "Not a
  // directory", not with the message for a missing folder.
  test::write_file(dir_ / "a-file", "");
  struct Case {
    std::string destination;
    std::string expected;  // "ok", or the error
  } cases[] = {
      {dest("Pack v2 – ünï.zip"), "ok"},
      {dest("upper.ZIP"), "ok"},
      {dest("mixed.zIp"), "ok"},
      {"pack.zip", kDestination},
      {"./pack.zip", kDestination},
      {dest("pack.part"), kDestination},
      {dest("pack.zipx"), kDestination},
      {dest("pack"), kDestination},
      {dest(".zip"), kDestination},
      {dest("pack.zip") + "/", kDestination},
      {dest("pack.zip.part"), kDestination},
      {dest("missing/pack.zip"), "error: The selected download folder no longer exists."},
      {dest("a-file/pack.zip"), "error: Unable to create the selected file: Not a directory"},
  };
  for (const auto& c : cases) {
    const auto got = download(url("/source-pack/x.zip"), c.destination);
    if (c.expected == "ok") {
      EXPECT_EQ(got, (json{{"bytes", kZip.size()}, {"path", c.destination}})) << c.destination;
      EXPECT_EQ(test::read_file(c.destination), kZip);
    } else {
      EXPECT_EQ(got, c.expected) << c.destination;
    }
  }
  // Just the three accepted downloads and the file made above are there: the refused destinations
  // created neither a file nor a folder.
  EXPECT_EQ(left_in_folder(),
            (std::vector<std::string>{"Pack v2 – ünï.zip", "a-file", "mixed.zIp", "upper.ZIP"}));
}

TEST_F(SourcePack, BodyIsWrittenBesideTheDestinationAndMovedInPlaceOnlyWhenItIsAZip) {
  // A large body, paced, so the partial file can be seen while it arrives.
  auto reply = test::ScriptedReply::text(200, kZip, "application/zip");
  // The filler follows the 16 bytes of kZip, so the body still starts as a ZIP. Sent in pieces of
  // 1 MiB with pauses, it keeps the partial file on disk long enough for the polling below to find
  // it.
  reply.filler_bytes = 3 * 1024 * 1024;
  reply.piece_size = 1024 * 1024;
  reply.piece_delay = 150ms;
  server_.route("GET", "/source-pack/big.zip", reply);
  test::write_file(dir_ / "big.ZIP", "older pack");
  // download() blocks until the answer, so it runs on a thread of its own while this one looks
  // into the folder.
  auto answer = std::async(std::launch::async, [&] { return download(url("/source-pack/big.zip"), dest("big.ZIP")); });
  // The partial file's extension is written in small letters whatever the destination's case:
  // big.ZIP gets big.zip.part. Finding it also shows that the download is under way, so the next
  // check reads the old pack in the middle of the transfer.
  EXPECT_TRUE(partial_file_appears("big.zip.part")) << "no big.zip.part while the body arrived";
  EXPECT_EQ(test::read_file(dir_ / "big.ZIP"), "older pack");
  const auto got = answer.get();
  // 16 + 3,145,728 = 3,145,744 bytes: the signature and text count as well as the filler.
  const std::uint64_t size = kZip.size() + 3 * 1024 * 1024;
  EXPECT_EQ(got, (json{{"bytes", size}, {"path", dest("big.ZIP")}}));
  EXPECT_EQ(fs::file_size(dir_ / "big.ZIP"), size);
  EXPECT_EQ(got.dump().find("\"bytes\""), 1u);  // keys in alphabetical order
  EXPECT_EQ(left_in_folder(), std::vector<std::string>{"big.ZIP"});
}

// A download holds its file's place until it answers: a second download to
// the same file, also spelt another way, waits for the first and then
// replaces it; one to another file of the folder runs beside it.
TEST_F(SourcePack, ASecondDownloadToTheSameFileWaitsForTheFirstAndOneElsewhereRunsBeside) {
  // The first download's answer waits until the test lets it go: it runs for
  // as long as the test needs, however slow the machine. Declared before the
  // release, so that an assertion ending the test early releases it before
  // waiting for it.
  std::future<json> first, again, spelt_again;
  struct Release {
    std::promise<void> promise;
    bool done = false;
    void operator()() {
      // A promise may be set once; a second set_value throws, and from the destructor that would
      // end the process. The exchange makes the destructor's call do nothing after the test has
      // released the answer itself.
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { (*this)(); }  // also when an assertion ends the test early
  } release;
  // A shared future can be copied along with the reply that holds it, which a plain std::future
  // cannot.
  const std::shared_future<void> released = release.promise.get_future().share();
  auto held = test::ScriptedReply::text(200, kZip, "application/zip");
  // With a body of 1 MiB + 16 bytes in pieces of 512 KiB, the first piece is enough to start the
  // partial file, yet the download cannot end before the release.
  held.filler_bytes = 1024 * 1024;
  held.piece_size = 512 * 1024;
  held.hold_after_first_piece = released;
  server_.route("GET", "/source-pack/slow.zip", held);
  // These downloads fetch the 16-byte pack, far smaller than the held one, so the final file's
  // size tells which download wrote last.
  const auto to = [&](const std::string& destination) {
    return json{{"url", url("/source-pack/x.zip")}, {"destination", destination}};
  };
  first = ipc_.send("download_source_pack_file", {{"url", url("/source-pack/slow.zip")}, {"destination", dest("pack.zip")}});
  // Its partial file shows that the first download runs.
  ASSERT_TRUE(partial_file_appears("pack.zip.part"));
  // Sent only after the partial file was seen, so the first download surely has the place. send
  // returns a future at once and the test goes on.
  again = ipc_.send("download_source_pack_file", to(dest("pack.zip")));
  // Joining with "." keeps the dot in the text: the string differs from the first destination but
  // names the same file.
  spelt_again = ipc_.send("download_source_pack_file", to((dir_ / "." / "pack.zip").string()));

  // This must finish while the first is still held; if downloads waited for one another whatever
  // their file, the test would hang here. It also gives the two waiting ones time to run ahead,
  // which the checks below would notice.
  EXPECT_EQ(download(url("/source-pack/x.zip"), dest("other.zip")),
            (json{{"bytes", kZip.size()}, {"path", dest("other.zip")}}));
  // Waiting for 0s only asks whether the answer is there: timeout means the download has not
  // answered yet.
  EXPECT_EQ(again.wait_for(0s), std::future_status::timeout) << "a second download to the file ran beside the first";
  EXPECT_EQ(spelt_again.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the first download ended before its answer";

  release();
  const std::uint64_t size = kZip.size() + 1024 * 1024;
  EXPECT_EQ(first.get(), (json{{"bytes", size}, {"path", dest("pack.zip")}}));
  EXPECT_EQ(again.get(), (json{{"bytes", kZip.size()}, {"path", dest("pack.zip")}}));
  EXPECT_EQ(spelt_again.get().value("bytes", 0), kZip.size());
  // 16 bytes, not the first download's 1,048,592: the later ones replaced its file once it had
  // answered.
  EXPECT_EQ(fs::file_size(dir_ / "pack.zip"), kZip.size());
  EXPECT_EQ(left_in_folder(), (std::vector<std::string>{"other.zip", "pack.zip"}));
}

// Under four bytes a body is "incomplete", even when it starts with PK; a longer one that does not
// start so is "not a valid ZIP archive". An HTTP error is reported by its status, whatever the
// body.
TEST_F(SourcePack, FailedDownloadsLeaveNothingAndKeepTheOldDestination) {
  struct Case {
    const char* name;
    test::ScriptedReply reply;
    std::string expected;
  } cases[] = {
      {"page", test::ScriptedReply::text(200, "<!doctype html><p>Sign in</p>", "text/html"),
       "error: The downloaded file is not a valid ZIP archive."},
      {"empty", test::ScriptedReply::text(200, ""), "error: The downloaded Source Pack is incomplete."},
      {"one", test::ScriptedReply::text(200, "P"), "error: The downloaded Source Pack is incomplete."},
      {"two", test::ScriptedReply::text(200, "PK"), "error: The downloaded Source Pack is incomplete."},
      {"three", test::ScriptedReply::text(200, "PK\x03"), "error: The downloaded Source Pack is incomplete."},
      {"missing", test::ScriptedReply::text(404, "not here"), "error: Source Pack download failed: HTTP status 404 Not Found"},
      {"broken", test::ScriptedReply::text(500, "oops"),
       "error: Source Pack download failed: HTTP status 500 Internal Server Error"},
  };
  for (auto& c : cases) {
    server_.route("GET", std::string("/source-pack/") + c.name + ".zip", c.reply);
    test::write_file(dir_ / "keep.zip", "older pack");
    // A leftover from some earlier run. It must neither stop the download nor survive it, also
    // when the server answers with an error status. Both files are written anew for each case, so
    // no case depends on the one before.
    test::write_file(dir_ / "keep.zip.part", "stale part");
    EXPECT_EQ(download(url(std::string("/source-pack/") + c.name + ".zip"), dest("keep.zip")), c.expected) << c.name;
    EXPECT_EQ(test::read_file(dir_ / "keep.zip"), "older pack") << c.name;
    EXPECT_EQ(left_in_folder(), std::vector<std::string>{"keep.zip"}) << c.name;
  }
  // Four bytes starting with PK are enough; the next two are not looked at.
  server_.route("GET", "/source-pack/short.zip", test::ScriptedReply::text(200, "PKno"));
  // This success replaces "older pack" with "PKno", the content that the dropped download below
  // must leave in place.
  EXPECT_EQ(download(url("/source-pack/short.zip"), dest("keep.zip")),
            (json{{"bytes", 4}, {"path", dest("keep.zip")}}));

  // A connection dropped before any answer.
  auto drop = test::ScriptedReply::text(200, "");
  drop.hang_up = true;
  server_.route("GET", "/source-pack/drop.zip", drop);
  const auto dropped = download(url("/source-pack/drop.zip"), dest("keep.zip"));
  // Only the start is compared, since the rest is the transport's own wording.
  EXPECT_TRUE(dropped.get<std::string>().starts_with("error: Source Pack download failed: ")) << dropped;
  EXPECT_EQ(test::read_file(dir_ / "keep.zip"), "PKno");

  // A folder at the destination is not replaced, and the part goes.
  fs::create_directory(dir_ / "folder.zip");
  // The body itself is a good ZIP, so the failure comes at the last step, the move into place, and
  // the finished part still has to be removed.
  EXPECT_EQ(download(url("/source-pack/x.zip"), dest("folder.zip")),
            "error: Unable to replace the existing destination file: Is a directory");
  EXPECT_EQ(left_in_folder(), (std::vector<std::string>{"folder.zip", "keep.zip"}));
}

TEST_F(SourcePack, EveryRedirectHopIsHeldToTheRule) {
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string location;
    std::string expected;  // "ok", or the error
  } cases[] = {
      {"/source-pack/x.zip", "ok"},
      {"x.zip", "ok"},
      {url("/source-pack/x.zip", "mirror.releases.korvane.dev"), "ok"},
      {"//mirror.releases.korvane.dev:" + port + "/source-pack/x.zip", "ok"},
      {url("/source-pack/x.zip", "evil.example"), kSecurity},
      {"//evil.example:" + port + "/source-pack/x.zip", kSecurity},
      {url("/source-pack/x.zip", "releases.korvane.dev"), kSecurity},
      {"http://pack.releases.korvane.dev:" + port + "/source-pack/x.zip", kSecurity},
      {"/other/x.zip", kSecurity},
      {"../x.zip", kSecurity},
      {"/source-pack/../x.zip", kSecurity},
      {"https://[::1", "error: Source Pack download failed: invalid redirect location (invalid IPv6 address)"},
  };
  for (int status : {301, 302, 303, 307, 308}) {
    for (const auto& c : cases) {
      // The server's record runs on through all 60 downloads (five statuses, 12 locations), so
      // each one is measured from the count before it.
      const std::size_t before = server_.requests().size();
      server_.route("GET", "/source-pack/hop", test::ScriptedReply::redirect(status, c.location));
      test::write_file(dir_ / "keep.zip", "older pack");
      const auto got = download(url("/source-pack/hop"), dest("keep.zip"));
      if (c.expected == "ok") {
        EXPECT_EQ(got, (json{{"bytes", kZip.size()}, {"path", dest("keep.zip")}})) << status << " " << c.location;
        // One request for the hop and one for its target. A refused location adds just the hop:
        // the rule is applied before the next request goes out.
        EXPECT_EQ(server_.requests().size(), before + 2);
      } else {
        EXPECT_EQ(got, c.expected) << status << " " << c.location;
        EXPECT_EQ(test::read_file(dir_ / "keep.zip"), "older pack");
        EXPECT_EQ(server_.requests().size(), before + 1) << "the refused hop was asked";
      }
      EXPECT_EQ(left_in_folder(), std::vector<std::string>{"keep.zip"});
    }
  }
}

TEST_F(SourcePack, AtMostTenRedirectsAreFollowed) {
  // Routes r0 to r10, each leading to the next. r10 is then made to answer with the pack, so r0
  // reaches it after exactly ten redirects. When r10 redirects again, r11 would be the eleventh,
  // and the download fails although a pack waits there.
  for (int i = 0; i < 11; ++i)
    server_.route("GET", fmt::format("/source-pack/r{}", i),
                  test::ScriptedReply::redirect(302, fmt::format("/source-pack/r{}", i + 1)));
  server_.route("GET", "/source-pack/r10", test::ScriptedReply::text(200, kZip));
  EXPECT_EQ(download(url("/source-pack/r0"), dest("ten.zip")), (json{{"bytes", kZip.size()}, {"path", dest("ten.zip")}}));
  server_.route("GET", "/source-pack/r10", test::ScriptedReply::redirect(302, "/source-pack/r11"));
  server_.route("GET", "/source-pack/r11", test::ScriptedReply::text(200, kZip));
  EXPECT_EQ(download(url("/source-pack/r0"), dest("eleven.zip")),
            "error: Source Pack download failed: more than 10 redirects");
  EXPECT_EQ(left_in_folder(), std::vector<std::string>{"ten.zip"});
}

class SourcePackDialog : public ::testing::Test {
 protected:
  // With XDG_CONFIG_HOME unset, the user's folder settings are looked up in .config of the
  // temporary home. Were it set, the tests would depend on the machine. home_ is declared before
  // home_scope_, which is built from its path.
  SourcePackDialog() : home_scope_(home_.path()) { ::unsetenv("XDG_CONFIG_HOME"); }
  test::TempDir home_;
  data::ScopedHomeFolder home_scope_;
  test::FilesIpc ipc_;
};

TEST_F(SourcePackDialog, SaveDialogSettingsAndAnswers) {
  test::AnsweringDialogs dialogs;
  // The answer is laid ready before the command asks. The byte \xff is not valid UTF-8, which a
  // JSON string must be, so the command answers with U+FFFD (EF BF BD) in its place.
  dialogs.answer(fs::path("/home/me/Downloads/pack\xff.zip"));
  EXPECT_EQ(ipc_.value("pick_source_pack_save_path", {{"defaultFilename", "korvane-source.zip"}}),
            "/home/me/Downloads/pack\xEF\xBF\xBD.zip");
  auto r = dialogs.requests().back();
  EXPECT_EQ(r.kind, dialogs::Kind::SaveFile);
  EXPECT_EQ(r.title, "Save Korvane Editable Source Pack");
  EXPECT_EQ(r.file_name, "korvane-source.zip");
  EXPECT_EQ(r.folder, std::nullopt);  // no Downloads folder defined
  ASSERT_EQ(r.filters.size(), 1u);
  EXPECT_EQ(r.filters[0].name, "ZIP archive");
  EXPECT_EQ(r.filters[0].extensions, std::vector<std::string>{"zip"});

  // Written after the first call, which found no Downloads folder, so the setting must be read
  // again for each dialog. $HOME stands for the temporary home, and "Fetched" is passed on
  // although no such folder was made.
  test::write_file(home_ / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  dialogs.answer(std::nullopt);
  // A cancelled dialog answers null, not an error. The empty default name reaches the dialog as it
  // is.
  EXPECT_TRUE(ipc_.value("pick_source_pack_save_path", {{"defaultFilename", ""}}).is_null());
  r = dialogs.requests().back();
  EXPECT_EQ(r.file_name, "");
  EXPECT_EQ(r.folder, home_ / "Fetched");
}

TEST_F(SourcePackDialog, WithoutADialogTheAnswerIsNull) {
  // No AnsweringDialogs exists in this test, so nothing can show a dialog; the caller gets the
  // same null as for a cancelled one.
  EXPECT_TRUE(ipc_.value("pick_source_pack_save_path", {{"defaultFilename", "x.zip"}}).is_null());
}

}  // namespace
}  // namespace korv
