#include <gtest/gtest.h>

#include <cstdlib>

#include "support/e2e_test.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/resource_fixture.hpp"
#include "support/temp_dir.hpp"

namespace korv::website {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// The real program with the fixture templates and catalog in its resource
// folder, driven through window.__KORV__: the website commands, the plugin
// commands and the website target reaching a Node child, in one launch.
TEST(WebsiteE2e, WebsitePluginAndTargetCommandsThroughTheRealIpc) {
  if (auto why = test::e2e_unavailable()) GTEST_SKIP() << *why;
  test::NodeStandIn node;
  test::copy_fixture("website-templates", node.resource_dir() / "website-templates");
  test::copy_fixture("plugins-catalog", node.resource_dir() / "plugins-catalog");
  const fs::path templates = node.resource_dir() / "website-templates";
  const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
  test::write_file(templates / "cafe" / "logo.png", png);
  test::write_file(templates / "cafe" / "favicon.ico", png.substr(2));
  test::write_file(templates / "escape" / "manifest.json", R"({"pages": [{"file": "../x.html"}]})");
  test::write_file(templates / "escape" / "x.html", "x");

  test::TempDir home("korv-website-e2e");
  const Json config = {
      {"activeBusinessId", "b1"},
      {"activeWebsiteTargetId", "t1"},
      {"websiteTargets",
       {{{"id", "t1"}, {"name", "Other business"}, {"domain", "other.test"}, {"docroot", "/o"}, {"businessId", "b2"}},
        {{"id", "t1"},
         {"name", "Main"},
         {"domain", "cafe.test"},
         {"docroot", "/public_html"},
         {"host", "host.test"},
         {"user", "cafe"},
         {"sshKey", " "},
         {"businessId", "b1"}}}},
  };
  test::write_file(home.path() / ".korv" / "config.json", config.dump(2));
  const fs::path registry = home.path() / ".korv" / "plugins" / "registry.json";
  const std::string damaged = R"({"version": 1, "plugins": {"kept": {"version": "1", "enabled": true}}})";
  test::write_file(registry, damaged);

  test::E2eApp app({.home = home.path(), .resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();

  // Templates.
  EXPECT_EQ(app.invoke("list_website_templates"), Json::parse(test::read_file(templates / "TEMPLATES_MANIFEST.json")));
  EXPECT_EQ(app.invoke("get_website_template_manifest", {{"templateId", "cafe"}}),
            Json::parse(test::read_file(templates / "cafe" / "manifest.json")));
  EXPECT_EQ(app.invoke("get_website_template_manifest", {{"templateId", "../cafe"}}), Result<Json>(fail("invalid template id")));

  test::TempDir out_root("korv-website-e2e-out");
  const fs::path out = out_root.path() / "deploy";
  auto built = app.invoke("website_build", {{"req",
                                             {{"template_id", "cafe"},
                                              {"output_dir", out.string()},
                                              {"tokens", {{"BUSINESS_NAME", "Cafe"}, {"PHONE", "+1 555"}, {"RELAY_ENABLED", "1"}}}}}});
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(*built, Json({{"output_dir", out.string()},
                          {"files_written",
                           {"index.html", "about.html", "styles.css", "logo.png", "booking-widget.js", "api/t.php",
                            "api/config.php", ".htaccess"}}}));
  EXPECT_NE(test::read_file(out / "index.html").find("<a href=\"tel:+1555\">+1 555</a>"), std::string::npos);
  EXPECT_EQ(test::read_file(out / "logo.png"), png);
  EXPECT_EQ(test::read_file(out / "favicon.ico"), png.substr(2));
  EXPECT_EQ(test::read_file(out / "booking-widget.js"), test::read_file(templates / "cafe" / "booking-widget.js"));
  EXPECT_EQ(test::read_file(out_root.path() / ".gitignore"), "/deploy/api/config.php\n");
  auto escape = app.invoke("website_build", {{"req", {{"template_id", "escape"}, {"output_dir", out.string()}, {"tokens", Json::object()}}}});
  EXPECT_EQ(escape, Result<Json>(fail("write ../x.html: invalid file name")));
  EXPECT_FALSE(fs::exists(out_root.path() / "x.html"));
  auto bad_tokens = app.invoke("website_build", {{"req", {{"template_id", "cafe"}, {"output_dir", out.string()}, {"tokens", {{"A", 1}}}}}});
  EXPECT_FALSE(bad_tokens);

  // Plugins.
  auto list = app.invoke("list_catalog_plugins");
  ASSERT_TRUE(list) << list.error();
  Names ids;
  for (const auto& row : *list) ids.push_back(row["id"]);
  EXPECT_EQ(ids, (Names{"analytics", "mailer", "basic", "mac-only"}));
  EXPECT_EQ((*list)[1]["missingCredentials"], Json({"MAIL_KEY", "MAIL_KEY"}));
  EXPECT_EQ(app.invoke("install_catalog_plugin", {{"id", "mailer"}}), Json(nullptr));
  EXPECT_EQ(test::read_file(registry.string() + ".unreadable"), damaged);
  EXPECT_EQ(app.invoke("set_catalog_plugin_agent_access", {{"id", "mailer"}, {"agentAccess", "selected"}, {"agentNames", {" Ada "}}}),
            Json(nullptr));
  list = app.invoke("list_catalog_plugins");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[1]["installed"], true);
  EXPECT_EQ((*list)[1]["agentNames"], Json({"Ada"}));
  EXPECT_TRUE(fs::exists(home.path() / ".korv" / "skills" / "mailer" / "SKILL.md"));
  EXPECT_EQ(app.invoke("install_catalog_plugin", {{"id", "mac-only"}}),
            Result<Json>(fail("Mac Only is not compatible with this operating system.")));
  const fs::path marker = home.path() / ".korv" / "skills" / "mailer" / ".korv-plugin.json";
  const std::string own_marker = test::read_file(marker);
  test::write_file(marker, test::read_file(node.resource_dir() / "plugins-catalog" / "basic" / "plugin.json"));
  EXPECT_EQ(app.invoke("remove_catalog_plugin", {{"id", "mailer"}}),
            Result<Json>(fail("The plugin ownership marker does not match; no files were removed.")));
  EXPECT_TRUE(fs::exists(marker));
  test::write_file(marker, own_marker);
  EXPECT_EQ(app.invoke("remove_catalog_plugin", {{"id", "mailer"}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(home.path() / ".korv" / "skills" / "mailer"));

  // A one-shot Node child gets the active business's active target.
  ASSERT_TRUE(app.invoke("invoke_api", {{"args", {"echo-args"}}}));
  auto calls = node.records_for("echo-args");
  ASSERT_EQ(calls.size(), 1u);
  Json cpanel = Json::object();
  for (auto& [k, v] : calls[0]["env"].items()) {
    if (k.starts_with("CPANEL_")) cpanel[k] = v;
  }
  EXPECT_EQ(cpanel, Json({{"CPANEL_HOST", "host.test"},
                          {"CPANEL_USER", "cafe"},
                          {"CPANEL_DOMAIN", "cafe.test"},
                          {"CPANEL_DOCROOT", "/public_html"}}));
}

}  // namespace
}  // namespace korv::website
