/*
 * Turns what the page sends over IPC into an IpcMessage, or into an error text when the key or the
 * shape is wrong. The one-string overloads cut the text into key, kind, command and data, then
 * pass these to the split overload, which makes the decisions for both forms. There the key is
 * compared before anything else is parsed, so a wrong key gets the same refusal whatever follows
 * it.
 */
#include "webview/ipc_message.hpp"

#include "platform/crypto.hpp"
#include "webview/ipc_script.hpp"
#include "webview/scheme.hpp"

namespace korv::webview {

// The slash must follow the origin directly, so a longer host that merely begins with the same
// text is refused, as is the bare origin. The size test keeps the index in range.
bool ipc_origin_allowed(std::string_view uri) {
  return uri.size() > ORIGIN.size() && uri.substr(0, ORIGIN.size()) == ORIGIN && uri[ORIGIN.size()] == '/';
}

namespace {

// "PAGE.SEQ": the page's id in lowercase hex, its call's count in decimal.
std::optional<CallPlace> read_place(std::string_view token) {
  const auto dot = token.find('.');
  // Allows 1 to 32 page characters and 1 to 15 count digits; fifteen digits stay below 10^15, so
  // the sum below cannot overflow. "3f.12" gives page "3f" and seq 12.
  if (dot == 0 || dot == std::string_view::npos || dot > 32 || token.size() - dot - 1 > 15 || dot + 1 == token.size())
    return std::nullopt;
  CallPlace place{std::string(token.substr(0, dot)), 0};
  for (char c : place.page)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  for (char c : token.substr(dot + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    place.seq = place.seq * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return place;
}

}  // namespace

Result<IpcMessage> read_ipc_message(std::string_view given_key, std::string_view kind, std::string command,
                                    std::string data, std::string_view key) {
  if (given_key.size() != key.size() || !crypto::constant_time_equal(given_key, key))
    return fail(std::string(IPC_REFUSED_ORIGIN));
  IpcMessage m;
  if (kind == "A") {
    m.command = std::move(command);
    m.asks_answer = true;
    return m;
  }
  if (kind == "J" || kind == "B" || kind == "S" || kind == "K") {
    const auto space = command.find(' ');
    if (space == std::string::npos) return fail(std::string(IPC_MALFORMED));
    m.place = read_place(std::string_view(command).substr(0, space));
    if (!m.place) return fail(std::string(IPC_MALFORMED));
    command.erase(0, space + 1);
    if (kind == "S" || kind == "K") {
      (kind == "S" ? m.gave_up : m.kept) = true;
      return m;
    }
    // With the place cut off, the rest reads like a message without one, so both share the
    // decoding below.
    kind = kind == "J" ? "j" : "b";
  }
  m.command = std::move(command);
  if (kind == "j") {
    m.payload = std::move(data);
  } else if (kind == "b") {
    auto raw = crypto::base64_decode(data);
    if (!raw) return fail(std::string(IPC_MALFORMED));
    m.bytes.emplace(raw->begin(), raw->end());
  } else {
    return fail(std::string(IPC_MALFORMED));
  }
  return m;
}

Result<IpcMessage> read_ipc_message(std::string&& message, std::string_view key) {
  if (message.size() < IPC_KEY_LENGTH + 1) return fail(std::string(IPC_REFUSED_ORIGIN));
  // The key and the kind, kept apart from the buffer that becomes the data.
  const std::string head = message.substr(0, IPC_KEY_LENGTH + 1);
  const auto given_key = std::string_view(head).substr(0, IPC_KEY_LENGTH);
  const auto kind = std::string_view(head).substr(IPC_KEY_LENGTH);
  // Only the first line break separates; later ones stay in the data.
  const auto newline = message.find('\n', IPC_KEY_LENGTH + 1);
  if (newline == std::string::npos) {
    // Check the key first so a foreign caller learns nothing about the format.
    auto checked = read_ipc_message(given_key, "j", {}, {}, key);
    if (!checked) return checked;
    return fail(std::string(IPC_MALFORMED));
  }
  std::string command = message.substr(IPC_KEY_LENGTH + 1, newline - IPC_KEY_LENGTH - 1);
  message.erase(0, newline + 1);
  return read_ipc_message(given_key, kind, std::move(command), std::move(message), key);
}

Result<IpcMessage> read_ipc_message(std::string_view message, std::string_view key) {
  return read_ipc_message(std::string(message), key);
}

}  // namespace korv::webview
