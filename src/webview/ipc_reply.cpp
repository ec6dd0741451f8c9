// A call's answer reaches the page exactly once, on the GTK thread, by the
// road the call came: the script message's reply, or the scheme request's
// response (large answers handed over by a call into the page first, the
// largest fetched by the page). The answer's text is made ready on the
// thread that answers; the window's thread only carries it.
#include "webview/ipc_reply.hpp"

#include <fmt/format.h>

#include "core/byte_scan.hpp"
#include "core/json.hpp"
#include "core/utf8_text.hpp"
#include "webview/engine_context.hpp"
#include "webview/gtk_thread.hpp"
#include "webview/ipc_script.hpp"
#include "webview/scheme.hpp"

namespace korv::webview {

ReplySlot::~ReplySlot() {
  const bool unanswered = !answered.exchange(true);
  auto done = [road = road, unanswered, cmd = std::move(command), owner = owner, window = window] {
    if (unanswered)
      reject(road, fmt::format("Command {} was dropped without an answer", cmd), live_view(owner, window));
    release(road);
  };
  if (on_the_gtk_thread()) done();
  else later_on_gtk_thread(std::move(done));
}

namespace {

std::string framed_error(std::string_view text) {
  std::string out = "e";
  out += json::write(std::string(text));
  return out;
}

// The text with its kind before it, in one buffer.
std::string with_kind(char kind, std::string text) {
  text.insert(text.begin(), kind);
  return text;
}

// A large answer's JSON text as pure ASCII, where that carries fewer bytes
// to the page (see ascii_json.hpp).
std::optional<AsciiJson> large_ascii(const std::string& json) {
  if (json.size() <= IPC_LARGE || json.find('\0') != std::string::npos) return std::nullopt;
  auto ascii = ascii_json(json);
  if (!ascii || !ascii_is_smaller(*ascii)) return std::nullopt;
  return ascii;
}

JSCValue* string_value(JSCContext* context, std::string_view utf8) {
  GBytes* bytes = g_bytes_new_static(utf8.data(), utf8.size());
  JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  return value;
}

// The answer is built in the engine's context once it is known (at once,
// almost always); the reply is kept until then. Where no page can tell the
// context (it is gone), the reply gets an error text, which needs none.
void return_on_message(const ReplySlot::Road& road, std::string framed, WebKitWebView* view) {
  auto* reply = webkit_script_message_reply_ref(road.reply);
  EngineContext::shared().with_context(view, [reply, framed = std::move(framed)](JSCContext* context) {
    if (!context) {
      webkit_script_message_reply_return_error_message(reply, "The answer could not reach the page");
    } else {
      JSCValue* value = framed == "jnull"    ? jsc_value_new_null(context)
                        : framed == "jtrue"  ? jsc_value_new_boolean(context, TRUE)
                        : framed == "jfalse" ? jsc_value_new_boolean(context, FALSE)
                                             : string_value(context, framed);
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    }
    webkit_script_message_reply_unref(reply);
  });
}

}  // namespace

std::string ReplySlot::frame(Result<std::string> result, std::string_view command) {
  if (!result) return framed_error(result.error());
  std::string& json = *result;
  if (auto ascii = large_ascii(json)) return with_kind('j', std::move(ascii->text));
  // A string the reader refuses (a lone surrogate escape) is left to the page.
  if (json.starts_with('"')) {
    auto text = json::read<std::string>(json, json::ReadOptions{.positions = false});
    if (text && text->find('\0') == std::string::npos) return with_kind('s', std::move(*text));
  }
  if (!utf8::is_valid_utf8(json) || json.find('\0') != std::string::npos)
    return framed_error(fmt::format("Command {} answered with text that is not JSON", command));
  return with_kind('j', std::move(json));
}

std::string ReplySlot::frame_string(std::string text, std::string_view command) {
  const bool ascii = bytes::next_non_ascii(text.data(), text.data() + text.size()) == text.data() + text.size();
  if (text.size() > IPC_LARGE && !ascii) {
    if (auto escaped = ascii_json_string(text); escaped && ascii_is_smaller(*escaped))
      return with_kind('j', std::move(escaped->text));
  }
  if (text.find('\0') == std::string::npos && (ascii || utf8::is_valid_utf8(text)))
    return with_kind('s', std::move(text));
  return frame(json::write(text), command);
}

void ReplySlot::send_from_any_thread(std::string framed) {
  if (on_the_gtk_thread()) return send(std::move(framed));
  later_on_gtk_thread(
      [self = shared_from_this(), framed = std::move(framed)]() mutable { self->send(std::move(framed)); });
}

void ReplySlot::reject(const Road& road, std::string_view text, WebKitWebView* view) {
  auto framed = framed_error(text);
  if (road.request) return respond(road.request, 200, std::move(framed));
  return_on_message(road, std::move(framed), view);
}

void ReplySlot::release(const Road& road) {
  if (road.reply) webkit_script_message_reply_unref(road.reply);
  if (road.request) g_object_unref(road.request);
}

WebKitWebView* ReplySlot::live_view(const std::weak_ptr<Application::Impl>& owner, WebviewWindow* window) {
  return !owner.expired() && window->alive ? window->view : nullptr;
}

void ReplySlot::respond(WebKitURISchemeRequest* request, int status, std::string body) {
  AssetResponse r;
  r.status = status;
  r.reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : status == 403 ? "Forbidden" : "Not Found";
  r.content_type = "text/plain; charset=utf-8";
  r.headers["Cache-Control"] = "no-store";
  r.headers["X-Content-Type-Options"] = "nosniff";
  r.body = std::move(body);
  Application::Impl::finish_request(request, std::move(r));
}

void ReplySlot::refuse(WebKitURISchemeRequest* request, int status, std::string_view text) {
  respond(request, status, std::string(text));
}

void ReplySlot::send(std::string framed) {
  auto self = owner.lock();
  const bool live = self && window->alive;
  if (framed.size() > IPC_STREAMED && live) {
    // Kept under a random name, which only our page learns.
    auto name = new_ipc_key();
    window->kept_answers.keep(name, std::move(framed), command);
    framed = with_kind('g', std::move(name));
  }
  if (!road.request) return return_on_message(road, std::move(framed), live ? window->view : nullptr);
  if (framed.size() > IPC_LARGE && live) return hand_over(std::move(framed));
  respond(road.request, 200, std::move(framed));
}

namespace {

// Runs in the page: only a page of our own origin takes the answer (the
// location's parts cannot be stood in for by a page's scripts).
const std::string& hand_over_body() {
  static const std::string body = fmt::format(
      "if (location.protocol !== \"{}:\" || location.host !== \"{}\") return false;"
      " window.__KORV_TAKE__(name, text); return true;",
      SCHEME, ORIGIN.substr(SCHEME.size() + 3));
  return body;
}

}  // namespace

void ReplySlot::hand_over(std::string framed) {
  struct Handing {
    std::shared_ptr<ReplySlot> slot;
    std::string name;
  };
  auto* handing = new Handing{shared_from_this(), new_ipc_key()};
  auto* text = new std::string(std::move(framed));
  // The text moves into the argument as it is: it is UTF-8 without NUL.
  GVariant* value = g_variant_new_from_data(G_VARIANT_TYPE_STRING, text->c_str(), text->size() + 1, TRUE,
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(handing->name.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "text", value);
  const auto& body = hand_over_body();
  webkit_web_view_call_async_javascript_function(
      window->view, body.c_str(), static_cast<gssize>(body.size()), g_variant_builder_end(&arguments), nullptr,
      nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Handing> handing(static_cast<Handing*>(data));
        JSCValue* taken = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        const bool ok = taken && jsc_value_is_boolean(taken) && jsc_value_to_boolean(taken);
        if (taken) {
          EngineContext::shared().saw(taken);
          g_object_unref(taken);
        }
        auto& slot = *handing->slot;
        if (ok) respond(slot.road.request, 200, with_kind('h', std::move(handing->name)));
        else reject(slot.road, fmt::format("Command {} could not hand its answer to the page", slot.command), nullptr);
      },
      handing);
}

}  // namespace korv::webview
