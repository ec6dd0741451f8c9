/*
 * Checks two gates that decide whether local workers may run, both driven purely by files under
 * the fixture's data_dir(). The first reads runtime-mode.json; the second finds the selected
 * business in config.json, then looks in workspace-pilots for its disconnect marker and its saved
 * connection. allow_selected_business_workers() joins them, with the runtime mode asked first. The
 * table tests rewrite one file and ask again in the same process, so an answer remembered from an
 * earlier call would fail them.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/app_test_home.hpp"
#include "support/temp_dir.hpp"
#include "workspace_pilot/local_worker_business.hpp"
#include "workspace_pilot/runtime_mode.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Refusals are compared as whole strings, so a change of wording fails these tests. The version is
// judged before the mode: version 2 with "client-only" yields VERSION_MSG, not CLIENT_MSG.
constexpr const char* VERSION_MSG = "Invalid runtime mode version; local workers are blocked";
constexpr const char* INVALID_MSG = "Invalid runtime mode; local workers are blocked";
constexpr const char* CLIENT_MSG = "This device is a remote client; local server workers are disabled";
constexpr const char* VERIFY_MSG = "Cannot verify runtime mode; local workers are blocked";

class RuntimeMode : public test::FreshHome {
 protected:
  fs::path mode_file() const { return data_dir() / "runtime-mode.json"; }
};

TEST_F(RuntimeMode, NoFileAllowsAndStatusReportsDesktop) {
  EXPECT_TRUE(runtime_mode::allow_local_workers());
  // Compares the exact dump, so an added field or another key order fails too.
  EXPECT_EQ(json::dump(runtime_mode::status()),
            R"({"accountScoped":false,"businessTaskTransferVersion":1,"clientOnly":false,"localWorkersAllowed":true})");
}

TEST_F(RuntimeMode, FileContentsDecideTheGate) {
  struct Case {
    const char* content;
    const char* error;  // null: allowed
  };
  // The version must be the integer 1: 1.0 and 1e0 are refused although they are numerically
  // equal. Key order and extra keys don't matter, but the mode must match exactly, including case
  // and spaces. Text that doesn't parse gives INVALID_MSG, while a parsed array, having no
  // version, gives VERSION_MSG.
  const Case cases[] = {
      {R"({"version":1,"mode":"desktop"})", nullptr},
      {R"({"mode":"desktop","version":1,"extra":[1,2]})", nullptr},
      {R"({"version":1,"mode":"client-only"})", CLIENT_MSG},
      {R"({"version":1.0,"mode":"desktop"})", VERSION_MSG},
      {R"({"version":"1","mode":"desktop"})", VERSION_MSG},
      {R"({"mode":"desktop"})", VERSION_MSG},
      {R"({"version":2,"mode":"client-only"})", VERSION_MSG},
      {R"({"version":1e0,"mode":"desktop"})", VERSION_MSG},
      {R"([1,"desktop"])", VERSION_MSG},
      {R"({"version":1})", INVALID_MSG},
      {R"({"version":1,"mode":"Desktop"})", INVALID_MSG},
      {R"({"version":1,"mode":"desktop "})", INVALID_MSG},
      {R"({"version":1,"mode":true})", INVALID_MSG},
      {"\xEF\xBB\xBF{\"version\":1,\"mode\":\"desktop\"}", INVALID_MSG},
      {R"({"version":1,"mode":"desktop"} x)", INVALID_MSG},
      {"", INVALID_MSG},
  };
  for (const auto& c : cases) {
    write_file(mode_file(), c.content);
    auto r = runtime_mode::allow_local_workers();
    if (!c.error) {
      EXPECT_TRUE(r) << c.content << ": " << r.error();
    } else {
      // ASSERT, not EXPECT: the next line needs a failed result to take error() from.
      ASSERT_FALSE(r) << c.content;
      EXPECT_EQ(r.error(), c.error) << c.content;
    }
  }
}

TEST_F(RuntimeMode, ClientOnlyShowsInStatusButNotClientOnlyFlag) {
  // Refusal turns localWorkersAllowed off and drops the transfer version from 1 to 0, yet
  // clientOnly stays false, so that field can't be used to detect this mode.
  write_file(mode_file(), R"({"version":1,"mode":"client-only"})");
  auto s = runtime_mode::status();
  EXPECT_EQ(s["localWorkersAllowed"], false);
  EXPECT_EQ(s["businessTaskTransferVersion"], 0);
  EXPECT_EQ(s["clientOnly"], false);
  EXPECT_EQ(s["accountScoped"], false);
}

TEST_F(RuntimeMode, EntriesThatAreNotRegularFilesAreRefused) {
  // Puts a directory where the file belongs. It must be removed before the link is made, because
  // create_symlink fails on an existing path.
  fs::create_directories(mode_file());
  EXPECT_EQ(runtime_mode::allow_local_workers().error(), VERIFY_MSG);
  fs::remove(mode_file());

  // A symbolic link is refused even when its target is a valid file.
  write_file(data_dir() / "real.json", R"({"version":1,"mode":"desktop"})");
  fs::create_symlink(data_dir() / "real.json", mode_file());
  EXPECT_EQ(runtime_mode::allow_local_workers().error(), VERIFY_MSG);
}

TEST_F(RuntimeMode, FixedNames) {
  EXPECT_EQ(runtime_mode::profile_name(), ".korv");
  EXPECT_EQ(runtime_mode::credential_service(), "korvane");
}

class SelectedBusiness : public test::FreshHome {
 protected:
  void config(const std::string& text) { write_file(data_dir() / "config.json", text); }
  // The id names the file while the text carries its own businessId, so a test can make the two
  // disagree.
  void connection(const std::string& id, const std::string& text) {
    write_file(data_dir() / "workspace-pilots" / (id + ".json"), text);
  }
  // The marker is empty; its presence alone has to carry the meaning.
  void marker(const std::string& id) { write_file(data_dir() / "workspace-pilots" / (id + ".disconnected"), ""); }
  Result<bool> ask() { return local_worker_business::selected_business_is_local(data_dir()); }
};

TEST_F(SelectedBusiness, WithoutAnyFileTheDefaultBusinessIsLocal) {
  EXPECT_EQ(ask(), true);
  EXPECT_EQ(runtime_mode::allow_selected_business_workers(), true);
}

TEST_F(SelectedBusiness, SelectedIdIsChecked) {
  struct Case {
    std::string config;
    std::optional<std::string> error;
  };
  std::string hundred(100, 'a');
  // A null, empty or absent id falls back to the default business. The length limit is 100:
  // hundred passes, and one more letter makes 101 and fails. The escaped é is valid JSON and fails
  // as an id, whereas the raw 0xFF byte already fails at reading, with another message. No
  // connection is saved here, so a valid id without one counts as local.
  const Case cases[] = {
      {"{}", {}},
      {R"({"activeBusinessId":null})", {}},
      {R"({"activeBusinessId":""})", {}},
      {"[1,2]", {}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"activeBusinessId\":\"shop-1_A\"}", {}},
      {R"({"activeBusinessId":")" + hundred + R"("})", {}},
      {R"({"activeBusinessId":")" + hundred + R"(b"})", "Invalid selected business"},
      {R"({"activeBusinessId":"a/b"})", "Invalid selected business"},
      {R"({"activeBusinessId":".."})", "Invalid selected business"},
      {R"({"activeBusinessId":"a b"})", "Invalid selected business"},
      {R"({"activeBusinessId":"caf\u00e9"})", "Invalid selected business"},
      {R"({"activeBusinessId":5})", "Invalid selected business"},
      {"{not json", "Invalid business worker ownership"},
      {"{\"activeBusinessId\":\"\xFF\"}", "Cannot read business worker ownership"},
  };
  for (const auto& c : cases) {
    config(c.config);
    auto r = ask();
    if (!c.error) {
      EXPECT_EQ(r, true) << c.config << (r ? "" : ": " + r.error());
    } else {
      ASSERT_FALSE(r) << c.config;
      EXPECT_EQ(r.error(), *c.error) << c.config;
    }
  }
}

TEST_F(SelectedBusiness, SavedConnectionDecides) {
  struct Case {
    std::string connection;
    Result<bool> expected;
  };
  // A missing businessId counts as a mismatch. isHost must be a JSON boolean: false is a
  // successful answer of "not local", while the string "true" is an error.
  const Case cases[] = {
      {R"({"businessId":"shop","isHost":true})", true},
      {R"({"businessId":"shop","isHost":false})", false},
      {R"({"businessId":"other","isHost":true})", fail("Business host identity mismatch")},
      {R"({"isHost":true})", fail("Business host identity mismatch")},
      {R"({"businessId":"shop"})", fail("Invalid business host ownership")},
      {R"({"businessId":"shop","isHost":"true"})", fail("Invalid business host ownership")},
      {"nope", fail("Invalid business worker ownership")},
  };
  config(R"({"activeBusinessId":"shop"})");
  for (const auto& c : cases) {
    connection("shop", c.connection);
    EXPECT_EQ(ask(), c.expected) << c.connection;
  }
}

TEST_F(SelectedBusiness, MarkerWinsWithoutReadingTheConnection) {
  config(R"({"activeBusinessId":"shop"})");
  marker("shop");
  // Reading this text would give an error, as "nope" does above, so a plain false shows that the
  // marker was checked first.
  connection("shop", "not even json");
  EXPECT_EQ(ask(), false);
}

TEST_F(SelectedBusiness, ConnectionFileThatIsASymlinkIsRefused) {
  config(R"({"activeBusinessId":"shop"})");
  write_file(data_dir() / "elsewhere.json", R"({"businessId":"shop","isHost":true})");
  // create_symlink makes no parent folders, and no helper has created this one yet.
  fs::create_directories(data_dir() / "workspace-pilots");
  // The target is a valid host connection, so following the link would answer true.
  fs::create_symlink(data_dir() / "elsewhere.json", data_dir() / "workspace-pilots" / "shop.json");
  EXPECT_EQ(ask(), Result<bool>(fail("Cannot verify business worker ownership")));
}

TEST_F(SelectedBusiness, RefusedRuntimeModeComesFirst) {
  write_file(data_dir() / "runtime-mode.json", R"({"version":1,"mode":"client-only"})");
  // Reached first, this config would give an ownership error instead of CLIENT_MSG.
  config("this would be invalid");
  EXPECT_EQ(runtime_mode::allow_selected_business_workers(), Result<bool>(fail(CLIENT_MSG)));
}

}  // namespace
}  // namespace korv
