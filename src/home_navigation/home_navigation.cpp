#include "home_navigation/home_navigation.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <vector>

#include "core/utf8_text.hpp"
#include "voice/voice_text.hpp"

namespace korv::home_navigation {

namespace {

using Kind = Target::Kind;

struct HomeTarget {
  Kind kind;
  std::string_view id;
  std::string_view label;
  std::initializer_list<std::string_view> aliases;
};

const std::array<HomeTarget, 13> kHomeTargets{{
    {Kind::View, "todo", "Personal To-Dos",
     {"my personal to do list", "my personal todo list", "my personal to dos", "my personal todos", "my personal todo",
      "my personal to do", "personal to do list", "personal todo list", "personal to dos", "personal todos",
      "personal todo", "personal to do", "personal tasks", "personal reminders", "my to dos", "my todos",
      "to do list", "todo list", "to dos", "todos", "to do", "todo"}},
    {Kind::View, "world-mode", "Enter World",
     {"enter world", "world mode", "3d world", "world", "private world", "command room"}},
    {Kind::View, "grocery-list", "Grocery List", {"grocery list", "groceries", "shopping list"}},
    {Kind::View, "podcasts", "Podcasts", {"podcasts", "podcast"}},
    {Kind::View, "household", "Friends & Family",
     {"friends and family", "family and friends", "family details", "personal contacts", "household"}},
    {Kind::View, "home-budget", "Home Budget", {"home budget", "household budget", "personal budget", "my finances"}},
    {Kind::View, "my-health", "My Health", {"my health", "health check in", "wellness", "longevity", "health"}},
    {Kind::View, "alliance-missions", "Alliance Missions",
     {"alliance missions", "mission board", "available missions", "missions"}},
    {Kind::View, "baby-bot", "AI Academy",
     {"ai academy", "a i academy", "command academy", "academy", "my progression", "baby bot", "my baby bot"}},
    {Kind::View, "command-center-radial", "Command Center", {"command center", "dashboard", "home"}},
    {Kind::View, "core-settings", "My Profile", {"my profile", "profile"}},
    {Kind::View, "true-calling", "My True Calling", {"my true calling", "true calling"}},
    {Kind::Section, "my-home", "My Home", {"my home", "home tools"}},
}};

constexpr std::array<std::string_view, 15> kFillers{
    "perfect", "excellent", "great", "okay", "ok", "please", "just", "i want you to",
    "you can", "can you", "could you", "would you", "will you", "hey", "hello"};

constexpr std::array<std::string_view, 23> kVerbs{
    "go back to", "take me back to", "return me to", "return to", "navigate back to", "switch back to",
    "bring me back to", "bring back to", "jump back to", "back to", "show me", "take me to",
    "navigate to", "switch to", "bring up", "let me see", "jump to", "go to",
    "see the", "expand", "open", "show", "view"};

constexpr std::array<std::string_view, 5> kSuffixWords{"page", "panel", "tab", "screen", "section"};
constexpr std::array<std::string_view, 4> kClosers{"", "please", "for me", "for me please"};
constexpr std::array<std::string_view, 8> kContinuations{"and", "then", "also", "set", "remind", "add", "create", "schedule"};

// Removes the word or phrase when the text begins with it, word-bounded.
bool strip_word_prefix(std::string_view& text, std::string_view word) {
  if (word.empty() || !text.starts_with(word)) return false;
  if (text.size() == word.size()) {
    text = {};
    return true;
  }
  if (text[word.size()] != ' ') return false;
  text.remove_prefix(word.size() + 1);
  return true;
}

bool begins_with_word(std::string_view text, std::string_view word) { return strip_word_prefix(text, word); }

}  // namespace

std::string normalize(std::string_view text) {
  const std::string lowered = voice::lower(text);
  std::string out;
  out.reserve(lowered.size());
  bool pending_blank = false;
  auto push_word_char = [&](std::string_view bytes) {
    if (pending_blank && !out.empty()) out += ' ';
    pending_blank = false;
    out += bytes;
  };
  for (std::size_t i = 0; i < lowered.size();) {
    const std::size_t at = i;
    const char32_t c = utf8::next_code_point(lowered, i);
    if (c == '&') {
      pending_blank = true;
      push_word_char("and");
      pending_blank = true;
    } else if (voice::is_letter_or_digit(c)) {
      push_word_char(std::string_view(lowered).substr(at, i - at));
    } else {
      pending_blank = true;
    }
  }
  return out;
}

std::optional<HomeNavigationMatch> match_leading_home_navigation(std::string_view utterance, std::string_view ai_name) {
  const std::string normalized = normalize(utterance);
  const std::string name = normalize(ai_name);
  std::string_view u = normalized;
  for (;;) {
    const std::string_view before = u;
    for (std::string_view filler : kFillers)
      if (strip_word_prefix(u, filler)) break;
    if (name.empty() || !strip_word_prefix(u, name)) {
      if (!strip_word_prefix(u, "korvane")) strip_word_prefix(u, "kv");
    }
    if (u == before) break;
  }
  bool verb = false;
  for (std::string_view v : kVerbs)
    if (strip_word_prefix(u, v)) {
      verb = true;
      break;
    }
  strip_word_prefix(u, "the");

  struct Candidate {
    std::size_t length;
    const HomeTarget* target;
    std::string_view rest;
  };
  std::vector<Candidate> candidates;
  for (const auto& target : kHomeTargets)
    for (std::string_view alias : target.aliases) {
      std::string_view rest = u;
      if (strip_word_prefix(rest, alias)) candidates.push_back({alias.size(), &target, rest});
    }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.length > b.length; });

  for (const auto& candidate : candidates) {
    std::string_view rest = candidate.rest;
    bool accepted = std::find(kSuffixWords.begin(), kSuffixWords.end(), rest) != kSuffixWords.end();
    bool continues = false;
    if (!accepted) {
      for (std::string_view word : kSuffixWords)
        if (strip_word_prefix(rest, word)) break;
      if (std::find(kClosers.begin(), kClosers.end(), rest) != kClosers.end() || rest == "now") {
        accepted = true;
      } else if (verb && rest.size() >= 3 &&
                 std::any_of(kContinuations.begin(), kContinuations.end(),
                             [&](std::string_view w) { return begins_with_word(rest, w); })) {
        accepted = true;
        continues = true;
      }
    }
    if (!accepted) continue;
    const auto& target = *candidate.target;
    HomeNavigationMatch match{Target{target.kind, std::string(target.id)}, std::string(target.label), std::nullopt,
                              continues};
    if (target.kind == Kind::View && target.id == "core-settings") match.settings_tab = "profile";
    return match;
  }
  return std::nullopt;
}

}  // namespace korv::home_navigation

namespace korv {

std::string view_label(std::string_view view_id) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"crm", "CRM"},
      {"todo", "To-Do List"},
      {"system", "System"},
      {"browser", "Web Browser"},
      {"plugins", "Skills"},
      {"calendar", "Schedules"},
      {"products", "Primary Products"},
      {"projects", "Project Files"},
      {"baby-bot", "Baby Bot"},
      {"business", "Business"},
      {"analytics", "Analytics"},
      {"long-form", "Blogs & Articles"},
      {"marketing", "Marketing"},
      {"accounting", "Accounting"},
      {"bot-agents", "AI Bot Team"},
      {"brainstorm", "Brainstorm"},
      {"social-hub", "Posting Queue"},
      {"growth-plan", "Marketing Strategy"},
      {"reel-studio", "Video Studio"},
      {"diagnostics", "Diagnostics"},
      {"image-studio", "Image Studio"},
      {"investor-ops", "Investor Outreach"},
      {"true-calling", "True Calling"},
      {"bug-tracking", "Bug Reports"},
      {"mission-logs", "Audit Log"},
      {"intelligence", "Intelligence"},
      {"core-settings", "Settings"},
      {"talking-heads", "AI Influencers"},
      {"content-forge", "Content Forge"},
      {"command-center", "Command Center"},
      {"business-pulse", "News Center"},
      {"website-studio", "Website Builder"},
      {"influencer-ops", "Partner Outreach"},
      {"security-vault", "Security Vault"},
      {"cinematic-clips", "Cinematic Studio"},
      {"build-a-business", "Business Builder"},
      {"intelligence-hub", "How To's"},
      {"community-manager", "Community Manager"},
      {"marketing-production", "Campaigns"},
      {"command-center-radial", "Command Center"},
      {"review-queue", "Review Queue"},
  };
  for (const auto& [id, label] : kLabels)
    if (id == view_id) return std::string(label);
  return std::string(view_id);
}

}  // namespace korv
