#pragma once
// Every document a command saves, as one row: where it lies in the data
// folder, its save and its read, and the texts its failures start with.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "data/avatars.hpp"
#include "data/documents.hpp"
#include "platform/crypto.hpp"

namespace korv::test {

struct DocumentRow {
  std::string file;  // below the data folder
  std::function<Result<std::string>(const std::string&)> save;
  // The stored bytes as the program reads them back.
  std::function<Result<std::string>()> read;
  std::string write_error;  // the save's message, before the system's text
  std::string read_error;   // the read's; empty where the read has one text for all
};

inline std::vector<DocumentRow> document_rows() {
  using namespace data;
  const auto avatar = []() -> Result<std::string> {
    auto list = list_avatar_files();
    if (!list) return fail(std::move(list.error()));
    for (const auto& a : *list) {
      if (a.name != "face.png") continue;
      return base64_decode(a.data.substr(a.data.find(',') + 1));
    }
    return fail("not listed");
  };
  return {
      {"user-profile.md", save_user_profile, get_user_profile, "Failed to write user profile: ", ""},
      {"personality.md", save_personality, load_personality, "Failed to write personality file: ",
       "Failed to read personality file: "},
      {"website-info.md", save_website_info, get_website_info, "Failed to write website info: ",
       "Failed to read website info: "},
      {"true-calling.json", save_tc_state, get_tc_state, "Failed to write true calling state: ",
       "Failed to read true calling state: "},
      {"site-briefs/s1.md", [](const std::string& c) { return save_site_brief("s1", c); },
       [] { return get_site_brief("s1"); }, "Failed to write site brief: ", "Failed to read site brief: "},
      {"businesses/default/business-profile.md", [](const std::string& c) { return save_business_profile(c, {}, {}); },
       [] { return get_business_profile({}, {}); }, "Failed to write business profile: ",
       "Failed to read business profile: "},
      {"businesses/default/business-builder.json", [](const std::string& c) { return save_bb_state(c, {}); },
       [] { return get_bb_state({}); }, "Failed to write business builder state: ",
       "Failed to read business builder state: "},
      {"avatars/face.png",
       [](const std::string& c) { return save_avatar_file("face.png", "data:image/png;base64," + crypto::base64_encode(c)); },
       avatar, "Failed to write avatar: ", ""},
  };
}

}  // namespace korv::test
