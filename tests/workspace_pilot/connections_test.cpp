// Saved connections, the disconnect marker, the device identity, secrets and
// the business lookup.
#include <gtest/gtest.h>

#include <fstream>

#include "core/files.hpp"
#include "pilot_fixture.hpp"

namespace korv::test {
namespace {

namespace wp = workspace_pilot;

class Connections : public PilotTest {
 protected:
  void write_file(const std::string& id, const std::string& text) {
    std::filesystem::create_directories(pilots());
    ASSERT_TRUE(files::write_file(pilots() / (id + ".json"), text));
  }
  static std::string record(const std::string& extra = "", const std::string& ref = "workspace-pilot-session-shop",
                            const std::string& endpoint = "https://host.example") {
    return R"({"businessId":"shop","name":"Shop","workspaceId":"ws","endpoint":")" + endpoint +
           R"(","credentialRef":")" + ref + R"(","userId":"u","deviceId":"d")" + extra + "}";
  }
};

TEST_F(Connections, TheIdRuleGuardsEveryPath) {
  EXPECT_TRUE(wp::path(std::string(100, 'a')));
  for (std::string bad : {std::string(), std::string(101, 'a'), std::string("a b"), std::string("a.b"),
                          std::string("a/b"), std::string("caf\xC3\xA9"), std::string("..")}) {
    auto p = wp::path(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error(), "Invalid business");
    EXPECT_EQ(wp::disconnected_path(bad).error(), "Invalid business");
  }
  EXPECT_EQ(*wp::path("shop"), pilots() / "shop.json");
  EXPECT_EQ(*wp::disconnected_path("shop"), pilots() / "shop.disconnected");
}

TEST_F(Connections, LoadingFollowsTheReaderRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {record(R"(,"isHost":false,"colour":"blue")"), ""},
      {record(""), "Saved connection is invalid"},  // no isHost
      {record(R"(,"isHost":"yes")"), "Saved connection is invalid"},
      {record(R"(,"isHost":false,"isHost":true)"), "Saved connection is invalid"},
      {R"(["shop","Shop","ws","https://h","workspace-pilot-session-shop","u","d",false])", "Saved connection is invalid"},
      {"{\"businessId\":", "Saved connection is invalid"},
      {record(R"(,"isHost":false)", "workspace-pilot-session-other"), "Saved connection identity mismatch"},
      {record(R"(,"isHost":false)", "workspace-pilot-session-shop", "http://192.168.1.5:4000"),
       "Use HTTPS for another computer, or a loopback address for this computer"},
      {record(R"(,"isHost":false)", "workspace-pilot-session-shop", "http://127.0.0.1:4000/"), ""},
  };
  for (const auto& c : cases) {
    write_file("shop", c.text);
    auto loaded = wp::load_connection("shop");
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << c.text << ": " << loaded.error();
      EXPECT_TRUE(loaded->has_value());
    } else {
      ASSERT_FALSE(loaded) << c.text;
      EXPECT_EQ(loaded.error(), c.error) << c.text;
    }
  }
}

TEST_F(Connections, WritingKeepsTheFieldOrderAndWritesAMissingInvitationAddressAsNull) {
  write_file("shop", record(R"(,"isHost":false,"localAccountId":"acct")"));
  auto loaded = wp::load_connection("shop");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_FALSE((*loaded)->invitation_endpoint);
  (*loaded)->customer_binding = Json{{"zeta", 1}, {"accountId", "a"}};
  ASSERT_TRUE(wp::write_connection("shop", **loaded));
  EXPECT_EQ(*files::read_file(pilots() / "shop.json"),
            "{\n  \"businessId\": \"shop\",\n  \"name\": \"Shop\",\n  \"workspaceId\": \"ws\",\n"
            "  \"endpoint\": \"https://host.example\",\n  \"credentialRef\": \"workspace-pilot-session-shop\",\n"
            "  \"userId\": \"u\",\n  \"deviceId\": \"d\",\n  \"isHost\": false,\n  \"invitationEndpoint\": null,\n"
            "  \"customerBinding\": {\n    \"accountId\": \"a\",\n    \"zeta\": 1\n  },\n"
            "  \"localAccountId\": \"acct\"\n}");
  EXPECT_EQ(wp::connection_compact(**loaded),
            R"({"businessId":"shop","name":"Shop","workspaceId":"ws","endpoint":"https://host.example",)"
            R"("credentialRef":"workspace-pilot-session-shop","userId":"u","deviceId":"d","isHost":false,)"
            R"("invitationEndpoint":null,"customerBinding":{"accountId":"a","zeta":1},"localAccountId":"acct"})");
}

TEST_F(Connections, TheMarkerRefusesLoadingReadsAsNoneForSetupAndGoesWithTheNextWrite) {
  auto c = connection("shop", "https://host.example");
  ASSERT_TRUE(wp::write_connection("shop", c));
  ASSERT_TRUE(files::write_file(pilots() / "shop.disconnected", "{}"));
  EXPECT_EQ(wp::load_connection("shop").error(),
            "This computer is disconnected from the shared business. Reconnect from Team Administration.");
  auto setup = wp::load_for_setup("shop");
  ASSERT_TRUE(setup);
  EXPECT_FALSE(*setup);
  ASSERT_TRUE(wp::write_connection("shop", c));
  EXPECT_FALSE(std::filesystem::exists(pilots() / "shop.disconnected"));
  EXPECT_EQ(**wp::load_connection("shop"), c);
}

TEST_F(Connections, NothingIsWrittenOrReadOnceTheAccountScopeIsStale) {
  auto scope = credentials::customer_account_boundary::enter();
  ASSERT_TRUE(scope);
  verify(kAccountB);  // another account signs in
  const std::string denied(credentials::customer_account_boundary::kDenied);
  EXPECT_EQ(wp::write_connection("shop", connection("shop", "https://h")).error(), denied);
  EXPECT_EQ(wp::save_secret("workspace-pilot-session-shop", "x").error(), denied);
  EXPECT_EQ(wp::secret("workspace-pilot-session-shop").error(), denied);
  EXPECT_FALSE(std::filesystem::exists(pilots()));
  EXPECT_TRUE(store().calls().empty());
}

TEST_F(Connections, SecretsTellAMissingEntryFromAStoreThatCannotBeRead) {
  EXPECT_EQ(wp::secret("absent").error(), "This device needs to connect again");
  EXPECT_EQ(*wp::secret_if_present("absent"), std::nullopt);
  ASSERT_TRUE(wp::save_secret("present", "v"));
  store().fail_next(secrets::MemorySecretStore::Op::Get, 2);
  EXPECT_EQ(wp::secret("present").error(), "This device needs to connect again");
  EXPECT_EQ(wp::secret_if_present("present").error(), "Protected credential storage unavailable");
  store().fail_next(secrets::MemorySecretStore::Op::Set, 1);
  EXPECT_EQ(wp::save_secret("present", "w").error(), "Could not save the protected connection credential");
}

TEST_F(Connections, TheDeviceIdentityIsMadeOnceAndRandomTokensAreUrlSafe) {
  ::unsetenv("COMPUTERNAME");
  auto first = wp::device();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["name"], "Desktop");
  EXPECT_EQ((*first)["userId"].get<std::string>().size(), 43u);
  EXPECT_EQ(*wp::device(), *first);
  EXPECT_EQ(*files::read_file(data_folder() / "workspace-pilot-device.json"),
            "{\n  \"name\": \"Desktop\",\n  \"userId\": " + (*first)["userId"].dump() + "\n}");
  for (int i = 0; i < 50; ++i) {
    auto token = wp::random();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 43u);
    EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
}

TEST_F(Connections, TheBusinessNameComesFromTheNodeProgramsList) {
  set_businesses(Json::parse(R"([{"id":"personal","isPersonal":true},{"id":"plain"},{"id":"shop","name":"Shop"},
                                  {"id":"shop","name":"Second"}])"));
  EXPECT_EQ(*wp::business("shop"), "Shop");
  EXPECT_EQ(*wp::business("plain"), "Business");
  EXPECT_EQ(wp::business("personal").error(), "Personal stays local; select a business");
  EXPECT_EQ(wp::business("gone").error(), "Business is unavailable");
  EXPECT_EQ(wp::business("a.b").error(), "Invalid business");
  {
    node::ScopedNodeRunner replies([](const std::vector<std::string>&) -> Result<std::string> {
      return std::string(R"({"success":false,"data":[{"id":"shop","name":"Listed"}]})");
    });
    EXPECT_EQ(*wp::business("shop"), "Listed");  // success is not consulted
  }
  for (std::string reply : {"not json", R"({"success":true,"data":{}})"}) {
    node::ScopedNodeRunner replies([reply](const std::vector<std::string>&) -> Result<std::string> { return reply; });
    EXPECT_EQ(wp::business("shop").error(), "Cannot read businesses");
  }
}

}  // namespace
}  // namespace korv::test
