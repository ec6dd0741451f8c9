#pragma once
// Avatar images: plain image files in `avatars`, handed to the webview as
// `data:` URLs.
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::data {

struct AvatarFile {
  std::string name;
  std::string data;  // "data:{mime};base64,{standard base64}"
  bool operator==(const AvatarFile&) const = default;
};

// The png, jpg, jpeg, gif and webp files of the folder, in listing order.
Result<std::vector<AvatarFile>> list_avatar_files();
// Decodes the payload after the first "," of `data` and stores it under the
// filtered name, which is the answer.
Result<std::string> save_avatar_file(const std::string& name, const std::string& data);

// The lenient decoder of avatar payloads: Unicode white space is dropped, a
// final group of one to three characters is ignored, "=" counts as 0 in the
// third and fourth place of any group. "Invalid base64 char: {}" otherwise.
Result<std::string> base64_decode(std::string_view text);

}  // namespace korv::data

template <>
struct korv::json::Record<korv::data::AvatarFile> {
  using A = korv::data::AvatarFile;
  static constexpr std::string_view name = "AvatarFile";
  static constexpr auto fields = std::make_tuple(field("name", &A::name), field("data", &A::data));
};
