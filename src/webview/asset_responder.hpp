#pragma once
// What the "korv" scheme answers for a request path: the asset with its
// Content-Type and the content security policy, or a plain-text error.
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/embedded_assets.hpp"

namespace korv::webview {

struct AssetResponse {
  int status = 200;
  std::string reason = "OK";
  std::string content_type;
  std::map<std::string, std::string> headers;  // besides Content-Type
  std::string body;
};

// `path` is the request's URI path ("/index.html", percent-encoded; "/" means
// index.html). Paths that climb out of the folder ("..") are refused.
AssetResponse respond_with_asset(std::span<const assets::EmbeddedAsset> table, std::string_view path,
                                 const std::string& content_security_policy);

}  // namespace korv::webview
