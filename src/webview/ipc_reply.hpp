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

// Answers larger than this (bytes of the framed text) are kept for the page
// to fetch, which WebKit streams to it in small pieces: handed over in one
// piece, such an answer would hold the window's thread while WebKit copies
// it into a value of its own.
inline constexpr std::size_t IPC_STREAMED = std::size_t{4} << 20;

// The script message's reply, or the scheme request that carried the call.
// Answered exactly once, on the GTK thread. A call that nobody answered is
// rejected when the last copy goes.
struct ReplySlot : std::enable_shared_from_this<ReplySlot> {
  // What the slot holds a reference on; these belong to the GTK thread. A
  // reply's answer is built in the engine's context of the moment it is
  // given (engine_context.hpp), never in the one its message came in.
  struct Road {
    WebKitScriptMessageReply* reply = nullptr;
    WebKitURISchemeRequest* request = nullptr;
  };
  static Road message_road(WebKitScriptMessageReply* r) { return {webkit_script_message_reply_ref(r), nullptr}; }
  static Road scheme_road(WebKitURISchemeRequest* request) {
    return {nullptr, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))};
  }

  ReplySlot(std::weak_ptr<Application::Impl> owner, WebviewWindow* window, Road road, std::string cmd)
      : owner(std::move(owner)), window(window), road(road), command(std::move(cmd)) {}
  ~ReplySlot();

  // A call's answer as the page reads it (ipc_script.cpp): one character
  // that names its kind, then its text. "s": a string answer, decoded; "j":
  // any other answer's JSON text (a large one as pure ASCII where that is
  // smaller, see ascii_json.hpp); "e": the JSON text of the error text (each
  // undecodable byte U+FFFD, a NUL as \u0000). An answer whose text is not
  // JSON the page could read becomes an error. Any thread: the thread that
  // answers does this work, never the window's.
  static std::string frame(Result<std::string> result, std::string_view command);
  // A string answer itself (IpcCall::answer_string), read by the page as its
  // JSON text's frame would be, without writing that text first: "s" and the
  // string; a large one with characters beyond ASCII as its pure ASCII JSON
  // text where that is smaller (a text all ASCII already goes one byte a
  // character, and costs the page no parse as it is).
  static std::string frame_string(std::string text, std::string_view command);

  // Rejects the call with an error text of any bytes. `view` is the page's,
  // or nullptr when it is gone.
  static void reject(const Road& road, std::string_view text, WebKitWebView* view);
  static void release(const Road& road);
  // Finishes a scheme request with a framed text as its body.
  static void respond(WebKitURISchemeRequest* request, int status, std::string body);
  // Refuses a scheme request before it became a call, with one of the
  // constant ASCII texts of ipc_message.hpp as it is, under a status that is
  // not 200 (every answer's is 200).
  static void refuse(WebKitURISchemeRequest* request, int status, std::string_view text);

  // GTK thread only: sends a framed answer by the call's road. Null, true
  // and false go as themselves; every other answer as one string, which the
  // page reads as its kind says. A large answer to a POSTed call is handed
  // over; one beyond IPC_STREAMED is kept for the page to fetch, on either
  // road.
  void send(std::string framed);
  // Any thread: send() on the GTK thread.
  void send_from_any_thread(std::string framed);
  // GTK thread only: the call's first answer, framed and sent; a later one
  // is dropped.
  void answer_once(Result<std::string> result) {
    if (!answered.exchange(true)) send(frame(std::move(result), command));
  }
  // Hands the large answer of a call that came by the scheme road over to the
  // page as the argument of a call into it (a response body reaches the page
  // in many small pieces, an argument in one), then answers the request with
  // the name it was handed under.
  void hand_over(std::string framed);

  // The window's view while the window and its application live, else nullptr.
  static WebKitWebView* live_view(const std::weak_ptr<Application::Impl>& owner, WebviewWindow* window);

  std::weak_ptr<Application::Impl> owner;
  WebviewWindow* window;
  Road road;
  std::string command;
  std::atomic<bool> answered{false};
};

}  // namespace korv::webview
