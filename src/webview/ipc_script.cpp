#include "webview/ipc_script.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "webview/scheme.hpp"

namespace korv::webview {
namespace {

// Messages: KEY + kind + place + command + "\n" + data as one string, or the
// array [KEY, kind, place + command, data] when the command itself holds a
// line break (the one string costs WebKit less to carry than an array,
// however large the data). kind "J": data is the JSON text of the arguments;
// kind "B": data is the base64 text of a raw-bytes payload (typed arrays do
// not survive the trip to the native side as bytes). The place is
// "PAGE.SEQ " (the page's random id, the call's count): the two roads below
// are not ordered between them, and the native side runs the calls in the
// page's order (call_order.hpp). A call sent by a POST first sends kind "K"
// with an empty command, which keeps its place however long the POST takes,
// and whose reply comes when the native side sends the POST's answer: the
// page settles that answer in the reply's turn (post_turns.hpp);
// kind "S" with an empty command gives up the place of a POST that failed on
// the page. Kinds "j" and "b" (no place) are read too. At a quit the native
// side asks __KORV_SENT__() for "PAGE.COUNT", the calls made so far, so that
// it waits for those still on their way.
//
// The native side resolves with null, true or false as the value itself, and
// with one string for any other answer: its first character names the kind
// of the text after it (ipc_reply.hpp), "s" the string itself, "j" JSON text,
// parsed here so that objects keep the order of their keys and no answer is
// made into a value on the native side's window thread, "e" the JSON text of
// the error text, with which invoke() rejects: an error text may hold any
// character, a NUL too, which WebKit's own error message (a C string) would
// cut or lose. A message refused before it became a call (not from our page)
// rejects with an Error whose message is the refusal, turned into the text
// itself.
//
// Large data skips JavaScriptCore's string conversions on the native side. A
// message whose data holds more than IPC_LARGE characters is POSTed as its
// UTF-8 text to the scheme's call path; the response's text is the answer,
// framed as above, or "h" and a name; a refusal's text comes as it is, under
// a status that is not 200. A response body reaches the page in many small
// pieces, so an answer larger than IPC_LARGE to a POSTed call is handed
// over: the native side first calls __KORV_TAKE__(name, framed answer) with
// the text as an argument, then answers with "h" and the name. An answer larger than IPC_STREAMED, on
// either road, comes as "g" and a name: the page POSTs KEY + "A" + name +
// "\n" to the call path and reads the answer from that response, which
// WebKit streams in pieces without holding the native side's window thread
// for the whole; the answers that come after it wait for it, so they still
// settle in the order they came. Names are random, so no other script can
// put an answer in a call's place or take one. A large answer's JSON text
// comes as pure ASCII when that is smaller than its two-byte form: see
// ascii_json.hpp.
constexpr std::string_view SCRIPT = R"JS((function () {
  "use strict";
  if (window.__KORV__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.korv;
  if (!channel) return;
  const KEY = "@KEY@";
  const CALL_URL = "@ORIGIN@@CALL_PATH@";
  const LARGE = @LARGE@;
  const post = channel.postMessage.bind(channel);
  const PAGE = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, "0")).join("");
  let made = 0;
  const text = (e) => (e instanceof Error ? e.message : typeof e === "string" ? e : String(e));
  const rethrow = (e) => { throw text(e); };
  const bytesOf = (a) =>
    a instanceof ArrayBuffer ? new Uint8Array(a)
    : ArrayBuffer.isView(a) ? new Uint8Array(a.buffer, a.byteOffset, a.byteLength)
    : null;
  const base64 = (u8) => {
    if (typeof u8.toBase64 === "function") return u8.toBase64();
    let s = "";
    for (let i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(s);
  };
  const parsed = (command, json) => {
    try {
      return JSON.parse(json);
    } catch (e) {
      throw "Command " + command + " answered with text that is not JSON";
    }
  };
  // Taken now, so that page scripts that come later cannot stand in for them.
  const fetchNow = window.fetch.bind(window);
  const apply = Reflect.apply;
  const textOf = Response.prototype.text;
  // The response's text, framed; a refusal (any status but 200) rejects with
  // its text, flagged.
  const postText = (body) =>
    fetchNow(CALL_URL, { method: "POST", body, headers: { "X-Korv-Length": String(body.length) },
                         cache: "no-store", credentials: "omit", redirect: "error" })
      .then((response) => apply(textOf, response, []).then((text) => {
        if (response.status === 200) return text;
        throw { refused: text };
      }));
  // Answers handed over, by name, until their call's answer comes.
  const handed = new Map();
  function take(name, framed) {
    handed.set(name, framed);
  }
  // An answer as its first character says (see above); a promise for one
  // that is fetched.
  const unframe = (command, answer) => {
    if (typeof answer !== "string") return answer;
    const kind = answer.charCodeAt(0), rest = answer.slice(1);
    if (kind === 115) return rest;  // "s"
    if (kind === 106) return parsed(command, rest);  // "j"
    if (kind === 101) throw JSON.parse(rest);  // "e"
    if (kind === 104) {  // "h"
      const framed = handed.get(rest);
      handed.delete(rest);
      if (framed === undefined) throw "Command " + command + " lost its answer";
      return unframe(command, framed);
    }
    if (kind === 103)  // "g"
      return postText(KEY + "A" + rest + "\n").then((framed) =>
        framed.charCodeAt(0) === 103 ? rethrow("Command " + command + " lost its answer") : unframe(command, framed),
        () => rethrow("Command " + command + " lost its answer"));
    throw "Command " + command + " got no answer";
  };
  // Answers settle in the order they come: one that is fetched (kind "g"),
  // or a POSTed call's, holds back every answer that comes after it until it
  // is here, so a page never sees a later call's answer before an earlier
  // one's. A fetch starts as soon as its answer comes, whatever waits before
  // it.
  let last = null;  // the settling of the latest answer held back, or null
  const noop = () => {};
  const inTurn = (command, answer) => {
    const fetched = typeof answer === "string" && answer.charCodeAt(0) === 103;
    if (!fetched && last === null) return unframe(command, answer);
    const own = fetched ? unframe(command, answer) : null;
    if (own) own.catch(noop);  // settled in its turn, below
    return ownTurn(() => own || unframe(command, answer));
  };
  const answered = (command) => (answer) => inTurn(command, answer);
  // What `take` gives (a value, or a promise of an answer on its way)
  // settles after the answers held back before it.
  const ownTurn = (take) => {
    const turn = (last || Promise.resolve()).then(take);
    const settled = turn.then(noop, noop);
    last = settled;
    settled.then(() => { if (last === settled) last = null; });
    return turn;
  };
  // A message refused before it became a call leaves its place empty.
  const giveUp = (place) => { post(KEY + "S" + place + "\n").catch(() => {}); };
  // A POSTed call's answer settles in its turn: the reply to the message
  // that kept its place comes when the native side sends the answer, in the
  // order of the answers that come by message.
  const posted = (command, place, body) => {
    const turn = post(KEY + "K" + place + "\n");
    const own = postText(body)
      .catch((e) => { giveUp(place); throw e && e.refused !== undefined ? e.refused : text(e); })
      .then((framed) => unframe(command, framed), rethrow);
    own.catch(noop);  // settled in its turn, below
    const take = () => own;
    return turn.then(() => ownTurn(take), () => ownTurn(take));
  };
  function invoke(command, args) {
    // A lone surrogate would end the message's UTF-8 text where it stands:
    // it becomes U+FFFD, as the POSTed road's body makes it.
    command = String(command);
    if (!command.isWellFormed()) command = command.toWellFormed();
    let kind = "j", data;
    const bytes = args !== null && typeof args === "object" ? bytesOf(args) : null;
    try {
      if (bytes) { kind = "b"; data = base64(bytes); }
      else {
        data = args === undefined ? "{}" : JSON.stringify(args);
        if (data === undefined) data = "null";
      }
    } catch (e) {
      return Promise.reject(text(e));
    }
    const oneString = command.indexOf("\n") < 0;
    const place = PAGE + "." + made++ + " ";
    kind = kind.toUpperCase();
    if (oneString && data.length > LARGE) return posted(command, place, KEY + kind + place + command + "\n" + data);
    const message = oneString ? KEY + kind + place + command + "\n" + data : [KEY, kind, place + command, data];
    return post(message).then(answered(command), (e) => { giveUp(place); rethrow(e); });
  }
  // Each event's list is replaced, never changed in place, so delivery walks
  // the list as it was when the event came without copying it.
  const listeners = new Map();
  function listen(event, handler) {
    event = String(event);
    if (typeof handler !== "function") throw new TypeError("listen() needs a handler function");
    const entry = { handler, live: true };
    listeners.set(event, (listeners.get(event) || []).concat([entry]));
    return function unlisten() {
      if (!entry.live) return;
      entry.live = false;
      const l = listeners.get(event);
      if (!l) return;
      const rest = l.filter((e) => e !== entry);
      if (rest.length === 0) listeners.delete(event);
      else listeners.set(event, rest);
    };
  }
  // A batch arrives as the JSON text of [[event, payload], ...].
  function deliver(text) {
    const batch = JSON.parse(text);
    for (let i = 0; i < batch.length; ++i) {
      const event = batch[i][0], payload = batch[i][1];
      const list = listeners.get(event);
      if (!list) continue;
      for (let j = 0; j < list.length; ++j) {
        const entry = list[j];
        if (!entry.live) continue;
        try { entry.handler({ event, payload }); } catch (e) { console.error(e); }
      }
    }
  }
  const fixed = (value) => ({ value, writable: false, enumerable: false, configurable: false });
  Object.defineProperty(window, "__KORV__", fixed(Object.freeze({ invoke, listen })));
  Object.defineProperty(window, "__KORV_DELIVER__", fixed(deliver));
  Object.defineProperty(window, "__KORV_TAKE__", fixed(take));
  // The road out's question: how many calls this page has made.
  Object.defineProperty(window, "__KORV_SENT__", fixed(() => PAGE + "." + made));
})();
)JS";

}  // namespace

std::string ipc_script(std::string_view key) {
  std::string out(SCRIPT);
  const auto put = [&out](std::string_view name, std::string_view value) {
    for (auto at = out.find(name); at != std::string::npos; at = out.find(name, at + value.size()))
      out.replace(at, name.size(), value);
  };
  put("@KEY@", key);
  put("@ORIGIN@", ORIGIN);
  put("@CALL_PATH@", IPC_CALL_PATH);
  put("@LARGE@", std::to_string(IPC_LARGE));
  return out;
}

std::string new_ipc_key() {
  unsigned char raw[IPC_KEY_LENGTH / 2];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("no random source for the IPC key");
    got += static_cast<std::size_t>(n);
  }
  std::string key;
  char hex[3];
  for (unsigned char c : raw) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    key += hex;
  }
  return key;
}

}  // namespace korv::webview
