#include "home_navigation/home_navigation.hpp"

#include <gtest/gtest.h>

namespace korv::home_navigation {
namespace {

TEST(HomeNavigation, NormalizeSpellsAmpersandsAndDropsPunctuation) {
  EXPECT_EQ(normalize("Open my To-Do's & stuff!"), "open my to do s and stuff");
  EXPECT_EQ(normalize("  ÉCOLE   café  "), "école café");
  EXPECT_EQ(normalize("&&"), "and and");
  EXPECT_EQ(normalize("?!"), "");
}

struct Case {
  const char* utterance;
  const char* name;
  std::optional<Target> target;  // nothing: no match
  const char* label = "";
  std::optional<std::string> tab = std::nullopt;
  bool continues = false;
};

Target view(const char* id) { return {Target::Kind::View, id}; }
Target section(const char* id) { return {Target::Kind::Section, id}; }

TEST(HomeNavigation, LeadingTargetsAfterFillersNamesAndVerbs) {
  const Case cases[] = {
      {"Okay, please, open my personal to do list.", "Quib", view("todo"), "Personal To-Dos"},
      {"Quib, take me to the grocery list and add milk", "Quib", view("grocery-list"), "Grocery List", {}, true},
      {"grocery list and add milk", "Quib", std::nullopt},
      {"grocery list", "Quib", view("grocery-list"), "Grocery List"},
      {"groceries please", "Quib", view("grocery-list"), "Grocery List"},
      {"groceries for me please", "Quib", view("grocery-list"), "Grocery List"},
      {"grocery list tab now", "Quib", view("grocery-list"), "Grocery List"},
      {"grocery list now please", "Quib", std::nullopt},
      {"open my profile page", "Quib", view("core-settings"), "My Profile", "profile"},
      {"open profile settings", "Quib", std::nullopt},
      {"show me my home", "Quib", section("my-home"), "My Home"},
      {"expand home tools", "Quib", section("my-home"), "My Home"},
      {"open the world", "Quib", view("world-mode"), "Enter World"},
      {"open worldwide news", "Quib", std::nullopt},
      {"home", "Quib", view("command-center-radial"), "Command Center"},
      {"home tools", "Quib", section("my-home"), "My Home"},
      {"kv open podcasts", "Quib", view("podcasts"), "Podcasts"},
      {"korvane open podcasts", "Quib", view("podcasts"), "Podcasts"},
      {"open podcasts korvane", "Quib", std::nullopt},
      {"quib open podcasts", "", std::nullopt},  // an empty name strips nothing but the product's
      {"kv open podcasts", "", view("podcasts"), "Podcasts"},
      {"hey robin go back to my health", "Robin", view("my-health"), "My Health"},
      {"open the grocery list", "Quib", view("grocery-list"), "Grocery List"},
      {"grocery list then call mom", "Quib", std::nullopt},  // no verb: no continuation
      {"open my personal to do", "Quib", view("todo"), "Personal To-Dos"},
      {"", "Quib", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = match_leading_home_navigation(c.utterance, c.name);
    if (!c.target) {
      EXPECT_FALSE(m) << c.utterance << " matched " << m->target.id;
      continue;
    }
    ASSERT_TRUE(m) << c.utterance;
    EXPECT_EQ(m->target, *c.target) << c.utterance;
    EXPECT_EQ(m->label, c.label) << c.utterance;
    EXPECT_EQ(m->settings_tab, c.tab) << c.utterance;
    EXPECT_EQ(m->continues, c.continues) << c.utterance;
  }
}

TEST(HomeNavigation, ViewLabels) {
  EXPECT_EQ(view_label("calendar"), "Schedules");
  EXPECT_EQ(view_label("command-center-radial"), "Command Center");
  EXPECT_EQ(view_label("long-form"), "Blogs & Articles");
  EXPECT_EQ(view_label("unknown-view"), "unknown-view");
}

}  // namespace
}  // namespace korv::home_navigation
