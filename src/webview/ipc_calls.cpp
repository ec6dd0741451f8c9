// Calls come in by two roads, the script message and a POST to the scheme's
// call path (large data), and run only when they come from our own page: the
// top frame of our origin, with the per-process key. Each becomes one IpcCall
// whose answer goes back by the road it came (ipc_reply.cpp).
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "webview/application_impl.hpp"
#include "webview/engine_context.hpp"
#include "webview/gtk_thread.hpp"
#include "webview/ipc_reply.hpp"
#include "webview/ipc_script.hpp"
#include "webview/scheme.hpp"

namespace korv::webview {
namespace {

// Only the page of our origin in this window: a frame of another origin
// inside it sends its own Origin.
bool scheme_caller_allowed(const WebviewWindow& w, WebKitURISchemeRequest* request) {
  const char* uri = webkit_web_view_get_uri(w.view);
  if (!w.alive || !uri || !ipc_origin_allowed(uri)) return false;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  return !origin || std::string_view(origin) == ORIGIN;
}

// The whole request body; nothing when it cannot be read. The page names
// the length of its text in UTF-16 code units, so that its UTF-8 bytes
// (at most three per unit) are read once into one buffer, whose pages
// beyond the text are never touched.
std::optional<std::string> request_body(WebKitURISchemeRequest* request) {
  std::string out;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return out;
  constexpr std::size_t most_reserved = std::size_t{1} << 30;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* units = headers ? soup_message_headers_get_one(headers, "X-Korv-Length") : nullptr;
  const auto named = units ? std::strtoull(units, nullptr, 10) : 0;
  std::size_t room = named > 0 && named < most_reserved / 3 ? named * 3 + 1 : std::size_t{64} * 1024;
  std::size_t size = 0;
  bool read = true;
  for (;;) {
    gsize got = 0;
    out.resize_and_overwrite(room, [&](char* data, std::size_t) {
      read = g_input_stream_read_all(in, data + size, room - size, &got, nullptr, nullptr);
      return size + got;
    });
    size += got;
    if (!read || size < room) break;
    room *= 2;
  }
  g_object_unref(in);
  if (!read) return std::nullopt;
  return out;
}

std::string value_text(JSCValue* v) {
  GBytes* bytes = jsc_value_to_string_as_bytes(v);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data ? data : "", size);
  g_bytes_unref(bytes);
  return out;
}

}  // namespace

// A call POSTed to IPC_CALL_PATH; the response carries its answer. The
// page also fetches a large answer kept for it here.
void Application::Impl::serve_call(WebviewWindow& w, WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!scheme_caller_allowed(w, request) || !method || std::string_view(method) != "POST")
    return ReplySlot::refuse(request, 403, IPC_REFUSED_ORIGIN);
  auto body = request_body(request);
  if (!body) return ReplySlot::refuse(request, 400, IPC_MALFORMED);
  auto message = read_ipc_message(std::move(*body), ipc_key);
  if (!message) return ReplySlot::refuse(request, 403, message.error());
  if (message->gave_up || message->kept) return ReplySlot::refuse(request, 400, IPC_MALFORMED);  // said only by a message
  if (message->asks_answer) return send_kept(w, request, message->command);
  if (posted_call_hold.count() <= 0) return serve_posted(w, request, std::move(*message));
  hold_posted(w, request, std::move(*message));
}

// A kept answer goes as the response the page fetches it with; its bytes
// count against the window's room (answer_room.hpp) until WebKit has let go
// of them.
void Application::Impl::send_kept(WebviewWindow& w, WebKitURISchemeRequest* request, const std::string& name) {
  auto kept = w.kept_answers.take(name);
  if (kept.empty()) return ReplySlot::refuse(request, 404, IPC_MALFORMED);
  AssetResponse r;
  r.status = 200;
  r.reason = "OK";
  r.content_type = "text/plain; charset=utf-8";
  r.headers["Cache-Control"] = "no-store";
  r.headers["X-Content-Type-Options"] = "nosniff";
  const std::size_t size = kept.size();
  r.body = std::move(kept);
  // At a later turn: WebKit lets go of the body inside its own stream's
  // code, where the calls that wait for room must not start.
  finish_request(request, std::move(r), [owner = weak_from_this(), window = &w, size] {
    later_on_gtk_thread([owner, window, size] {
      if (owner.lock()) window->kept_answers.arrived(size);
    });
  });
}

// Tests only (Application::hold_posted_calls_for_testing): a POSTed call is
// served only once its hold has passed or the test releases it, or fails as
// a request would.
struct Application::Impl::HeldPost {
  std::weak_ptr<Impl> owner;
  WebviewWindow* window;
  WebKitURISchemeRequest* request;
  IpcMessage message;
  guint timer = 0;
};

void Application::Impl::hold_posted(WebviewWindow& w, WebKitURISchemeRequest* request, IpcMessage message) {
  auto* held = new HeldPost{weak_from_this(), &w, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), std::move(message)};
  held_posts.push_back(held);
  held->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(posted_call_hold.count()),
      [](gpointer data) -> gboolean {
        auto* h = static_cast<HeldPost*>(data);
        h->timer = 0;
        if (auto self = h->owner.lock()) {
          std::erase(self->held_posts, h);
          self->take_held(h);
        } else {
          g_object_unref(h->request);
          delete h;
        }
        return G_SOURCE_REMOVE;
      },
      held, nullptr);
}

void Application::Impl::take_held(HeldPost* held) {
  std::unique_ptr<HeldPost> h(held);
  if (h->timer) g_source_remove(h->timer);
  if (posted_call_fails) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "held and failed by the test");
    webkit_uri_scheme_request_finish_error(h->request, error);
    g_error_free(error);
  } else if (h->window->alive) {
    serve_posted(*h->window, h->request, std::move(h->message));
  }
  g_object_unref(h->request);
}

void Application::Impl::serve_posted(WebviewWindow& w, WebKitURISchemeRequest* request, IpcMessage message) {
  auto slot = std::make_shared<ReplySlot>(weak_from_this(), &w, ReplySlot::scheme_road(request), message.command);
  take_call(w, std::move(message), std::move(slot));
}

gboolean Application::Impl::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                              WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<WebviewWindow*>(data);
  EngineContext::shared().saw(value);  // the engine's context now
  w->owner->receive(*w, value, reply);
  return TRUE;
}

Result<IpcMessage> Application::Impl::read_message(JSCValue* value) {
  if (jsc_value_is_string(value)) return read_ipc_message(value_text(value), ipc_key);
  if (!jsc_value_is_array(value)) return fail(std::string(IPC_REFUSED_ORIGIN));
  std::string parts[4];
  for (guint i = 0; i < 4; ++i) {
    JSCValue* part = jsc_value_object_get_property_at_index(value, i);
    if (!jsc_value_is_string(part)) {
      g_object_unref(part);
      return fail(std::string(IPC_REFUSED_ORIGIN));
    }
    parts[i] = value_text(part);
    g_object_unref(part);
  }
  return read_ipc_message(parts[0], parts[1], std::move(parts[2]), std::move(parts[3]), ipc_key);
}

// A message refused here may come from a script that is not ours, which
// reads only WebKit's own rejection: the refusal texts are constant ASCII.
void Application::Impl::receive(WebviewWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  const char* uri = webkit_web_view_get_uri(w.view);
  if (!uri || !ipc_origin_allowed(uri)) {
    webkit_script_message_reply_return_error_message(reply, std::string(IPC_REFUSED_ORIGIN).c_str());
    return;
  }
  auto message = read_message(value);
  // A kept answer is fetched only by a POST: its response streams.
  if (message && message->asks_answer) message = fail(std::string(IPC_MALFORMED));
  if (!message) {
    webkit_script_message_reply_return_error_message(reply, message.error().c_str());
    return;
  }
  auto slot = std::make_shared<ReplySlot>(weak_from_this(), &w,
                                          ReplySlot::message_road(reply), message->command);
  if (message->gave_up) {
    w.order.arrive(*message->place, {});
    w.post_turns.answered(*message->place);
    slot->answer_once(std::string("null"));
    return;
  }
  if (message->kept) {
    // Answered in the POST's turn (post_turns.hpp); a place that is not the
    // window's page's has no turn to wait for.
    if (!w.order.keep(*message->place)) return slot->answer_once(std::string("null"));
    w.post_turns.kept(*message->place, [slot] { slot->answer_once(std::string("null")); });
    return;
  }
  take_call(w, std::move(*message), std::move(slot));
}

// What a call's answer settles besides its reply: the turn of a POSTed
// call's answer among the page's answers, and the room a large call took.
// Settled on the GTK thread as the answer is sent, or once the call is gone
// without one.
struct AnswerSettles {
  std::weak_ptr<Application::Impl> owner;
  WebviewWindow* window;
  std::optional<CallPlace> posted;  // a POSTed call's place
  std::uint64_t build = 0;          // its build in the room, if large (GTK thread)
  bool turn_taken = false, room_freed = false;

  void take_turn() {
    if (std::exchange(turn_taken, true) || !posted || !owner.lock()) return;
    window->post_turns.answered(*posted);
  }
  void free_room() {
    if (std::exchange(room_freed, true) || !build || !owner.lock()) return;
    window->answer_room.large_answered(build);
  }
  ~AnswerSettles() {
    if (turn_taken && room_freed) return;
    auto rest = [owner = owner, window = window, posted = turn_taken ? std::nullopt : posted,
                 build = room_freed ? 0 : build] {
      if (!owner.lock()) return;
      if (posted) window->post_turns.answered(*posted);
      if (build) window->answer_room.large_answered(build);
    };
    if (on_the_gtk_thread()) rest();
    else later_on_gtk_thread(std::move(rest));
  }
};

namespace {

// GTK thread only: the framed answer sent in its turn.
void send_settled(ReplySlot& slot, AnswerSettles& settles, std::string framed) {
  settles.take_turn();
  slot.send(std::move(framed));
  settles.free_room();
}

// Any thread: the call's first answer, framed by the thread that answers.
void answer_settled(const std::shared_ptr<ReplySlot>& slot, const std::shared_ptr<AnswerSettles>& settles,
                    std::string framed) {
  if (on_the_gtk_thread()) return send_settled(*slot, *settles, std::move(framed));
  later_on_gtk_thread([slot, settles, framed = std::move(framed)]() mutable {
    send_settled(*slot, *settles, std::move(framed));
  });
}

}  // namespace

// A call with its place in the page's order waits for the calls before it,
// and a call that may answer large for room (answer_room.hpp). A replaced
// page's call that comes once the page that replaced it has called is
// answered as not run: run now, it could undo the new page's.
void Application::Impl::take_call(WebviewWindow& w, IpcMessage message, std::shared_ptr<ReplySlot> slot) {
  auto settles = std::make_shared<AnswerSettles>();
  settles->owner = weak_from_this();
  settles->window = &w;
  if (slot->road.request) settles->posted = message.place;
  const bool large = answers_large && answers_large(message.command);
  auto admitted = [this, &w, large, settles, slot](IpcMessage message, bool before_quit) mutable {
    w.answer_room.admit(large, [this, &w, settles, slot, message = std::move(message),
                                before_quit](std::uint64_t build, bool at_quit) mutable {
      settles->build = build;
      run_call(w, std::move(message), std::move(slot), std::move(settles), before_quit || at_quit);
    });
  };
  if (!message.place) return admitted(std::move(message), false);
  const CallPlace place = *message.place;
  auto refused = [slot, settles] {
    if (slot->answered.exchange(true)) return;
    auto text = fail("Command {} was not run: the page that sent it is not the window's page", slot->command);
    send_settled(*slot, *settles, ReplySlot::frame(std::move(text), slot->command));
  };
  w.order.arrive(
      place,
      [&w, place, message = std::move(message), admitted = std::move(admitted)]() mutable {
        admitted(std::move(message), w.order.sent_before_quit(place));
      },
      std::move(refused));
}

void Application::Impl::run_call(WebviewWindow& w, IpcMessage message, std::shared_ptr<ReplySlot> slot,
                                 std::shared_ptr<AnswerSettles> settles, bool sent_before_quit) {
  IpcCall call;
  call.command = std::move(message.command);
  call.payload = std::move(message.payload);
  call.bytes = std::move(message.bytes);
  call.window = &w;
  call.sent_before_quit = sent_before_quit;
  // The answer's text is made ready by the thread that answers; the first
  // answer stands.
  call.answer = [slot, settles](Result<std::string> result) {
    if (!slot->answered.exchange(true))
      answer_settled(slot, settles, ReplySlot::frame(std::move(result), slot->command));
  };
  call.answer_string = [slot, settles](std::string text) {
    if (!slot->answered.exchange(true))
      answer_settled(slot, settles, ReplySlot::frame_string(std::move(text), slot->command));
  };
  const auto answer_here = [&](Result<std::string> result) {
    if (!slot->answered.exchange(true))
      send_settled(*slot, *settles, ReplySlot::frame(std::move(result), slot->command));
  };
  if (handle_framework_call(call)) return;
  bool handled = false;
  try {
    handled = invoke_handler && invoke_handler(std::move(call));
  } catch (const std::exception& e) {
    // Nothing may unwind through WebKit's C frames; the call still gets its answer.
    answer_here(fail("Command {} failed: {}", slot->command, e.what()));
    return;
  }
  if (!handled) answer_here(fail("Command {} not found", slot->command));
}

// The process plugin: exit and restart asked by the page.
bool Application::Impl::handle_framework_call(IpcCall& call) {
  if (call.command == "plugin:process|exit") {
    int code = 0;
    auto args = nlohmann::json::parse(call.payload, nullptr, false);
    if (args.is_object() && args.contains("code")) {
      if (!args["code"].is_number_integer()) {
        call.answer(fail("invalid args `code` for command `exit`: expected an integer"));
        return true;
      }
      code = args["code"].get<int>();
    }
    call.answer(std::string("null"));
    app->exit(code);
    return true;
  }
  if (call.command == "plugin:process|restart") {
    call.answer(std::string("null"));
    app->restart();
    return true;
  }
  return false;
}

}  // namespace korv::webview
