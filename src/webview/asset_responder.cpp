#include "webview/asset_responder.hpp"

#include <optional>

#include "webview/mime_types.hpp"

namespace korv::webview {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The asset path for a request path: percent-decoded, without the leading
// "/", no empty, "." or ".." segment. Nothing when it is not a plain path.
std::optional<std::string> asset_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return "index.html";
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    const int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  std::size_t start = 0;
  while (start <= out.size()) {
    const auto end = std::min(out.find('/', start), out.size());
    const std::string_view segment(out.data() + start, end - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\\') != std::string_view::npos)
      return std::nullopt;
    start = end + 1;
  }
  return out;
}

AssetResponse error(int status, std::string reason, std::string body, const std::string& csp) {
  AssetResponse r;
  r.status = status;
  r.reason = std::move(reason);
  r.content_type = "text/plain; charset=utf-8";
  r.headers["Content-Security-Policy"] = csp;
  r.body = std::move(body);
  return r;
}

}  // namespace

AssetResponse respond_with_asset(std::span<const assets::EmbeddedAsset> table, std::string_view path,
                                 const std::string& content_security_policy) {
  const auto name = asset_path(path);
  if (!name) return error(400, "Bad Request", "invalid asset path", content_security_policy);
  const auto* asset = assets::find_asset(table, *name);
  if (!asset) return error(404, "Not Found", "asset not found: " + *name, content_security_policy);
  auto bytes = assets::unpack_asset(*asset);
  if (!bytes) return error(500, "Internal Server Error", bytes.error(), content_security_policy);
  AssetResponse r;
  r.content_type = std::string(mime_type_for(*name));
  r.headers["Content-Security-Policy"] = content_security_policy;
  r.headers["X-Content-Type-Options"] = "nosniff";
  r.headers["Cache-Control"] = "no-cache";
  r.body = std::move(*bytes);
  return r;
}

}  // namespace korv::webview
