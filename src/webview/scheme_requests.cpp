// The "korv" scheme serves only our own views: the call path goes to the IPC
// (ipc_calls.cpp), any other path is an embedded asset of the frontend; a
// view that is not ours gets no asset.
#include "webview/application_impl.hpp"
#include "webview/ipc_script.hpp"

namespace korv::webview {

void Application::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  auto* view = webkit_uri_scheme_request_get_web_view(request);
  auto* w = view ? static_cast<WebviewWindow*>(g_object_get_data(G_OBJECT(view), "korv-window")) : nullptr;
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (w && path == IPC_CALL_PATH) {
    w->owner->serve_call(*w, request);
    return;
  }
  static const AppConfig nothing;  // a view that is not ours: no assets
  const AppConfig& config = w ? w->owner->config : nothing;
  finish_request(request, respond_with_asset(config.assets, path, config.content_security_policy));
}

void Application::Impl::finish_request(WebKitURISchemeRequest* request, AssetResponse response,
                                       std::function<void()> released) {
  struct Body {
    std::string text;
    std::function<void()> released;
  };
  auto* body = new Body{std::move(response.body), std::move(released)};
  GBytes* bytes = g_bytes_new_with_free_func(
      body->text.data(), body->text.size(),
      [](gpointer p) {
        std::unique_ptr<Body> gone(static_cast<Body*>(p));
        gone->text = {};
        if (gone->released) gone->released();
      },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  auto* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(r, response.status, response.reason.c_str());
  const auto semicolon = response.content_type.find(';');
  webkit_uri_scheme_response_set_content_type(r, response.content_type.substr(0, semicolon).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
  for (const auto& [name, value] : response.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(r, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace korv::webview
