#pragma once
// Spoken navigation of the home screen: "okay please open my personal to do
// list" or "take me to the grocery list and add milk" name one of the home
// targets, after polite fillers and the assistant's name; and the labels
// that replies give the frontend's views.
#include <optional>
#include <string>
#include <string_view>

namespace korv::home_navigation {

struct Target {
  enum class Kind { View, Section };
  Kind kind;
  std::string id;
  bool operator==(const Target&) const = default;
};

struct HomeNavigationMatch {
  Target target;
  std::string label;
  std::optional<std::string> settings_tab;  // "profile" for the view "core-settings"
  bool continues = false;                   // another request follows the target
};

// Lower-cased; "&" spelled " and "; every character that is not a letter or
// digit a blank; words joined by single blanks.
std::string normalize(std::string_view text);

std::optional<HomeNavigationMatch> match_leading_home_navigation(std::string_view utterance, std::string_view ai_name);

}  // namespace korv::home_navigation

namespace korv {
// The label that replies give a view id; an unknown id is its own label.
std::string view_label(std::string_view view_id);
}  // namespace korv
