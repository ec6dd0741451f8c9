// What the tunnel hands to others on this machine: the bridge port, which the
// watchdog publishes only while our bridge serves it (here: a listener of
// this program that counts as our bridge while the test says so), and the
// URL file, never through another user's link or folder. cloudflared is the
// stand-in under APPDATA.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>

#include "bridge/admin_client.hpp"
#include "core/files.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "platform/secrets/secret_store.hpp"
#include "support/cloudflared_stand_in.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/wait_until.hpp"
#include "tunnel/tunnel.hpp"
#include "tunnel/tunnel_setup.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;

class TunnelPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    install_cloudflared_stand_in(cloudflared_dir());
    tunnel::testing::set_time_scale(0.2);
    bridge::testing::accept_own_listener(true);
  }
  void TearDown() override {
    (void)tunnel::tunnel_stop();
    bridge::testing::accept_own_listener(false);
    std::error_code ec;
    fs::remove_all(url_folder(), ec);
  }

  static fs::path cloudflared_dir() { return fs::path(std::getenv("APPDATA")) / "Korvane"; }
  static fs::path url_folder() { return tunnel::tunnel_url_file().parent_path(); }
  void script(const Json& doc) { script_cloudflared(cloudflared_dir(), doc); }
  static Json quick_tunnel(const char* name) {
    return Json{{"lines", {{{"stream", "err"}, {"text", fmt::format("INF https://{}.trycloudflare.com", name)}}}}};
  }
  int cloudflared_pid() { return last_cloudflared_pid(cloudflared_dir()); }


  std::shared_ptr<secrets::MemorySecretStore> store_ = std::make_shared<secrets::MemorySecretStore>();
  secrets::ScopedSecretStore installed_{store_};
};

// The watchdog keeps the rule too, on each of its passes: with the tunnel
// started in front of a listener we count as our bridge, taking that away
// ends the tunnel without any status call. The watchdog's thread ends only
// with its program, so this runs in a child program of its own.
TEST_F(TunnelPeers, TheWatchdogEndsATunnelWhoseBridgeIsGone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tunnel::testing::set_time_scale(0.02);
        script(quick_tunnel("watched"));
        auto started = tunnel::tunnel_start();
        if (!started) {
          std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
          std::_Exit(2);
        }
        const int cloudflared = cloudflared_pid();
        tunnel::start_tunnel_watchdog();
        bridge::testing::accept_own_listener(false);
        const bool ended = wait_until_dead(cloudflared);
        if (!ended) std::fputs("the watchdog left the tunnel running\n", stderr);
        std::_Exit(ended ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The URL file's folder may sit in a shared working folder: a link there, or
// a folder that is another user's or that others can write, takes no write.
TEST_F(TunnelPeers, TheUrlFileGoesThroughNoLinkAndIntoNoFolderOfOthers) {
  TempDir elsewhere("korv-tunnel-elsewhere");
  const fs::path precious = elsewhere.path() / "precious";
  const fs::path file = tunnel::tunnel_url_file();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool written;  // the URL file holds the URL afterwards
  };
  const std::vector<Case> cases = {
      {"a link at the file", [&] { fs::create_symlink(precious, file); }, true},
      {"the folder a link", [&] { fs::remove(url_folder()); fs::create_directory_symlink(elsewhere.path(), url_folder()); }, false},
      {"the folder another user's", [&] { ASSERT_EQ(::chown(url_folder().c_str(), 65534, 65534), 0); }, false},
      {"the folder writable by others", [&] { ASSERT_EQ(::chmod(url_folder().c_str(), 0777), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(url_folder(), ec);
    ASSERT_TRUE(files::create_dirs(url_folder()));
    ASSERT_TRUE(files::write_atomic(precious, "root's own"));
    // The other user acts while the tunnel comes up: after the start has
    // cleared the old file, before the address is known.
    for (const char* f : {"go", "calls.jsonl"}) fs::remove(cloudflared_dir() / f, ec);
    Json doc = quick_tunnel("linked");
    doc["lines"][0]["wait_for"] = "go";
    script(doc);
    auto start = std::async(std::launch::async, [] { return tunnel::tunnel_start(); });
    ASSERT_TRUE(wait_until([&] { return cloudflared_pid() > 0; }));
    c.arrange();
    std::ofstream(cloudflared_dir() / "go") << "";
    auto started = start.get();
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["url"], "https://linked.trycloudflare.com");
    EXPECT_EQ(*files::read_file(precious), "root's own");
    EXPECT_FALSE(fs::exists(elsewhere.path() / "tunnel-url.txt"));
    struct stat st {};
    const bool exists = ::lstat(file.c_str(), &st) == 0;
    if (c.written) {
      ASSERT_TRUE(exists);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(*files::read_file(file), "https://linked.trycloudflare.com");
    } else if (exists) {
      EXPECT_NE(*files::read_file(file), "https://linked.trycloudflare.com");
    }
    ASSERT_TRUE(tunnel::tunnel_stop());
    EXPECT_EQ(*files::read_file(precious), "root's own");
    fs::remove(url_folder(), ec);  // a link
  }
}

}  // namespace
}  // namespace korv::test
