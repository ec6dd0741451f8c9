#pragma once
#include <string_view>

namespace korv::webview {

// The Content-Type the scheme serves for an asset path, by its extension
// (case-insensitive); application/octet-stream for anything unknown. Text
// types carry "; charset=utf-8".
std::string_view mime_type_for(std::string_view path);

}  // namespace korv::webview
