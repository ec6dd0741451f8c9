// A call's answer reaches the page exactly once, on the GTK thread, by the
// road the call came: the script message's reply, or the scheme request's
// response (large answers handed over by a call into the page first).
#include "webview/ipc_reply.hpp"

#include <fmt/format.h>

#include "app/utf8_text.hpp"
#include "core/json.hpp"
#include "webview/gtk_thread.hpp"
#include "webview/ipc_script.hpp"
#include "webview/scheme.hpp"

namespace korv::webview {

ReplySlot::~ReplySlot() {
  const bool unanswered = !answered.exchange(true);
  auto done = [road = road, unanswered, cmd = std::move(command)] {
    if (unanswered) reject(road, fmt::format("Command {} was dropped without an answer", cmd));
    release(road);
  };
  if (on_the_gtk_thread()) done();
  else later_on_gtk_thread(std::move(done));
}

namespace {

JSCValue* string_value(JSCContext* context, std::string_view utf8) {
  GBytes* bytes = g_bytes_new_static(utf8.data(), utf8.size());
  JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  return value;
}

// An array of the items, which it takes.
JSCValue* array_of(JSCContext* context, std::initializer_list<JSCValue*> items) {
  GPtrArray* array = g_ptr_array_new_with_free_func(g_object_unref);
  for (JSCValue* item : items) g_ptr_array_add(array, item);
  JSCValue* value = jsc_value_new_array_from_garray(context, array);
  g_ptr_array_unref(array);
  return value;
}

}  // namespace

void ReplySlot::reject(const Road& road, std::string_view text) {
  auto json = json::write(std::string(text));
  if (road.request) return respond(road.request, 200, 'e', std::move(json));
  // [JSON text, "e"]: the page rejects with the string it spells.
  JSCValue* value =
      array_of(road.context, {string_value(road.context, json), jsc_value_new_string(road.context, "e")});
  webkit_script_message_reply_return_value(road.reply, value);
  g_object_unref(value);
}

void ReplySlot::release(const Road& road) {
  if (road.reply) webkit_script_message_reply_unref(road.reply);
  if (road.context) g_object_unref(road.context);
  if (road.request) g_object_unref(road.request);
}

std::optional<ReplySlot::Answer> ReplySlot::text_answer(std::string json) const {
  if (auto ascii = large_ascii(json)) return Answer{'j', std::move(ascii->text)};
  // A string the reader refuses (a lone surrogate escape) is left to the page.
  if (json.starts_with('"')) {
    auto text = json::read<std::string>(json, json::ReadOptions{.positions = false});
    if (text && text->find('\0') == std::string::npos) return Answer{'s', std::move(*text)};
  }
  if (!app::is_valid_utf8(json) || json.find('\0') != std::string::npos) return std::nullopt;
  return Answer{'j', std::move(json)};
}

std::optional<AsciiJson> ReplySlot::large_ascii(const std::string& json) {
  if (json.size() <= IPC_LARGE || json.find('\0') != std::string::npos) return std::nullopt;
  auto ascii = ascii_json(json);
  if (!ascii || !ascii_is_smaller(*ascii)) return std::nullopt;
  return ascii;
}

std::string ReplySlot::not_json() const { return fmt::format("Command {} answered with text that is not JSON", command); }

JSCValue* ReplySlot::value_of(const std::string& json) const {
  JSCContext* context = road.context;
  if (json == "null") return jsc_value_new_null(context);
  if (json == "true") return jsc_value_new_boolean(context, TRUE);
  if (json == "false") return jsc_value_new_boolean(context, FALSE);
  if (auto ascii = large_ascii(json)) return array_of(context, {string_value(context, ascii->text)});
  // A string the reader refuses (a lone surrogate escape) is left to the page.
  if (json.starts_with('"')) {
    if (auto text = json::read<std::string>(json, json::ReadOptions{.positions = false}))
      return string_value(context, *text);
  }
  if (!app::is_valid_utf8(json)) return nullptr;
  return array_of(context, {string_value(context, json)});
}

void ReplySlot::respond(WebKitURISchemeRequest* request, int status, char kind, std::string body) {
  AssetResponse r;
  r.status = status;
  r.reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : status == 403 ? "Forbidden" : "Not Found";
  r.content_type = "text/plain; charset=utf-8";
  r.headers["X-Korv-Answer"] = std::string(1, kind);
  r.headers["Cache-Control"] = "no-store";
  r.headers["X-Content-Type-Options"] = "nosniff";
  r.body = std::move(body);
  Application::Impl::finish_request(request, std::move(r));
}

void ReplySlot::refuse(WebKitURISchemeRequest* request, int status, std::string_view text) {
  respond(request, status, 'r', std::string(text));
}

void ReplySlot::send(Result<std::string> result) {
  if (!result) return reject(road, result.error());
  if (road.request) {
    const bool large = result->size() > IPC_LARGE;
    auto answer = text_answer(std::move(*result));
    if (!answer) return reject(road, not_json());
    auto self = owner.lock();
    if (large && self && window->alive) hand_over(std::move(*answer));
    else respond(road.request, 200, answer->kind, std::move(answer->text));
    return;
  }
  JSCValue* value = value_of(*result);
  if (!value) return reject(road, not_json());
  webkit_script_message_reply_return_value(road.reply, value);
  g_object_unref(value);
}

namespace {

// Runs in the page: only a page of our own origin takes the answer (the
// location's parts cannot be stood in for by a page's scripts).
const std::string& hand_over_body() {
  static const std::string body = fmt::format(
      "if (location.protocol !== \"{}:\" || location.host !== \"{}\") return false;"
      " window.__KORV_TAKE__(name, kind, text); return true;",
      SCHEME, ORIGIN.substr(SCHEME.size() + 3));
  return body;
}

}  // namespace

void ReplySlot::hand_over(Answer answer) {
  struct Handing {
    std::shared_ptr<ReplySlot> slot;
    std::string name;
  };
  auto* handing = new Handing{shared_from_this(), new_ipc_key()};
  auto* text = new std::string(std::move(answer.text));
  // The text moves into the argument as it is: it is UTF-8 without NUL.
  GVariant* value = g_variant_new_from_data(G_VARIANT_TYPE_STRING, text->c_str(), text->size() + 1, TRUE,
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(handing->name.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "kind", g_variant_new_string(std::string(1, answer.kind).c_str()));
  g_variant_builder_add(&arguments, "{sv}", "text", value);
  const auto& body = hand_over_body();
  webkit_web_view_call_async_javascript_function(
      window->view, body.c_str(), static_cast<gssize>(body.size()), g_variant_builder_end(&arguments), nullptr,
      nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Handing> handing(static_cast<Handing*>(data));
        JSCValue* taken = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        const bool ok = taken && jsc_value_is_boolean(taken) && jsc_value_to_boolean(taken);
        if (taken) g_object_unref(taken);
        auto& slot = *handing->slot;
        if (ok) respond(slot.road.request, 200, 'h', handing->name);
        else reject(slot.road, fmt::format("Command {} could not hand its answer to the page", slot.command));
      },
      handing);
}

}  // namespace korv::webview
