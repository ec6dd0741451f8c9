#include "webview/content_security_policy.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace korv::webview {
namespace {


// Directive, then its sources; the IPC origin is our own scheme's.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> DIRECTIVES{{
    {"default-src", "'self'"},
    {"base-uri", "'self'"},
    {"object-src", "'none'"},
    {"form-action", "'none'"},
    {"script-src", "'self' 'wasm-unsafe-eval' 'unsafe-inline' http://127.0.0.1:* https://cdn.plaid.com"},
    {"style-src", "'self' 'unsafe-inline' http://127.0.0.1:*"},
    {"img-src", "'self' data: blob: asset: https: http://127.0.0.1:*"},
    {"media-src", "'self' blob: data: asset: https: http://127.0.0.1:*"},
    {"font-src", "'self' data: https: http://127.0.0.1:*"},
    {"connect-src",
     "'self' data: ipc: korv://localhost http://127.0.0.1:* http://localhost:* https: ws: wss:"},
    {"worker-src", "'self' blob:"},
    {"frame-src", "'self' http://127.0.0.1:* http://localhost:* https://cdn.plaid.com https://*.plaid.com"},
}};

}  // namespace

std::string content_security_policy() {
  std::string out;
  for (const auto& [directive, sources] : DIRECTIVES) {
    if (!out.empty()) out += "; ";
    out += directive;
    out += ' ';
    out += sources;
  }
  return out;
}

}  // namespace korv::webview
