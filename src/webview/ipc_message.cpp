#include "webview/ipc_message.hpp"

#include "platform/crypto.hpp"
#include "webview/ipc_script.hpp"
#include "webview/scheme.hpp"

namespace korv::webview {

bool ipc_origin_allowed(std::string_view uri) {
  return uri.size() > ORIGIN.size() && uri.substr(0, ORIGIN.size()) == ORIGIN && uri[ORIGIN.size()] == '/';
}

Result<IpcMessage> read_ipc_message(std::string_view given_key, std::string_view kind, std::string command,
                                    std::string data, std::string_view key) {
  if (given_key.size() != key.size() || !crypto::constant_time_equal(given_key, key))
    return fail(std::string(IPC_REFUSED_ORIGIN));
  IpcMessage m;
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

Result<IpcMessage> read_ipc_message(std::string_view message, std::string_view key) {
  if (message.size() < IPC_KEY_LENGTH + 1) return fail(std::string(IPC_REFUSED_ORIGIN));
  const auto given_key = message.substr(0, IPC_KEY_LENGTH);
  const auto kind = message.substr(IPC_KEY_LENGTH, 1);
  const auto rest = message.substr(IPC_KEY_LENGTH + 1);
  const auto newline = rest.find('\n');
  if (newline == std::string_view::npos) {
    // Check the key first so a foreign caller learns nothing about the format.
    auto checked = read_ipc_message(given_key, "j", {}, {}, key);
    if (!checked) return checked;
    return fail(std::string(IPC_MALFORMED));
  }
  return read_ipc_message(given_key, kind, std::string(rest.substr(0, newline)), std::string(rest.substr(newline + 1)),
                          key);
}

}  // namespace korv::webview
