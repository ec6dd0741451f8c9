#pragma once
// One call's way back to the page (see ipc_script.cpp for what the page
// reads). Internal to src/webview.
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "webview/application_impl.hpp"
#include "webview/ascii_json.hpp"

namespace korv::webview {

// The script message's reply, or the scheme request that carried the call.
// Answered exactly once, on the GTK thread. A call that nobody answered is
// rejected when the last copy goes.
struct ReplySlot : std::enable_shared_from_this<ReplySlot> {
  // What the slot holds a reference on; these belong to the GTK thread.
  struct Road {
    WebKitScriptMessageReply* reply = nullptr;  // with its context
    JSCContext* context = nullptr;
    WebKitURISchemeRequest* request = nullptr;
  };
  static Road message_road(WebKitScriptMessageReply* r, JSCContext* c) {
    return {webkit_script_message_reply_ref(r), JSC_CONTEXT(g_object_ref(c)), nullptr};
  }
  static Road scheme_road(WebKitURISchemeRequest* request) {
    return {nullptr, nullptr, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))};
  }

  ReplySlot(std::weak_ptr<Application::Impl> owner, WebviewWindow* window, Road road, std::string cmd)
      : owner(std::move(owner)), window(window), road(road), command(std::move(cmd)) {}
  ~ReplySlot();

  // Rejects the call with an error text of any bytes: it travels as the JSON
  // text of a string (each undecodable byte U+FFFD, a NUL as \u0000), which
  // the page parses, since WebKit's error message is a C string.
  static void reject(const Road& road, std::string_view text);
  static void release(const Road& road);
  // Finishes a scheme request with an answer's text (see ipc_script.cpp).
  static void respond(WebKitURISchemeRequest* request, int status, char kind, std::string body);
  // Refuses a scheme request before it became a call, with one of the
  // constant ASCII texts of ipc_message.hpp as it is (kind 'r').
  static void refuse(WebKitURISchemeRequest* request, int status, std::string_view text);

  // A success's JSON text as text for the page (see ipc_script.cpp): a string
  // itself, decoded here (kind 's'), or JSON text as it is ('j'); large JSON
  // text as pure ASCII ('j') where that is smaller. A string holding NUL goes
  // as its JSON text, so that no answer text holds a NUL byte. Nothing for
  // text that is not JSON the page could read.
  struct Answer {
    char kind;
    std::string text;
  };
  std::optional<Answer> text_answer(std::string json) const;
  // A large answer's JSON text as pure ASCII, where that carries fewer bytes
  // to the page (see ascii_json.hpp).
  static std::optional<AsciiJson> large_ascii(const std::string& json);
  std::string not_json() const;

  // What the page gets for a JSON text (ipc_script.cpp reads it): null, true
  // and false as themselves, a string as the string itself (decoded here,
  // so a large text is converted once, straight from its UTF-8 bytes), and
  // any other value as [its JSON text], which the page parses itself so that
  // objects keep the order of their keys; a large value of either kind as
  // [its JSON text in pure ASCII] where that is smaller. Null for text that
  // is not UTF-8.
  JSCValue* value_of(const std::string& json) const;
  // GTK thread only.
  void send(Result<std::string> result);
  // Hands the large answer of a call that came by the scheme road over to the
  // page as the argument of a call into it (a response body reaches the page
  // in many small pieces, an argument in one), then answers the request with
  // the name it was handed under.
  void hand_over(Answer answer);

  std::weak_ptr<Application::Impl> owner;
  WebviewWindow* window;
  Road road;
  std::string command;
  std::atomic<bool> answered{false};
};

}  // namespace korv::webview
