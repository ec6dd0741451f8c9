#pragma once
#include <string>

namespace korv::webview {

// The content security policy of the main webview, sent with every asset.
std::string content_security_policy();

}  // namespace korv::webview
