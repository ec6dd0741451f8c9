#pragma once
// Reading one message of the page's invoke() (see ipc_script.cpp for the
// format) and the checks that it came from our own page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "webview/call_order.hpp"

namespace korv::webview {

struct IpcMessage {
  std::string command;
  std::string payload;                             // JSON text when bytes is empty
  std::optional<std::vector<std::uint8_t>> bytes;  // a raw-bytes payload
  // Where the page's invoke() put it in its order (kinds "J", "B", "K" and
  // "S": "PAGE.SEQ " before the command); nothing for a message without one.
  std::optional<CallPlace> place;
  // Kind "S": no call, only the place of one that never left the page.
  bool gave_up = false;
  // Kind "K": no call, only the place of one on its way by a POST.
  bool kept = false;
  // Kind "A" (POSTed only): the page asks for a large answer kept for it
  // under the name that `command` holds.
  bool asks_answer = false;
};

inline constexpr std::string_view IPC_REFUSED_ORIGIN = "IPC refused: the call did not come from the application's page";
inline constexpr std::string_view IPC_MALFORMED = "IPC refused: malformed message";

// Whether a page at `uri` may call commands: only our scheme's origin.
bool ipc_origin_allowed(std::string_view uri);

// The one-string form: KEY kind command "\n" data. The owned form hands
// the message's own buffer on as the payload.
Result<IpcMessage> read_ipc_message(std::string&& message, std::string_view key);
Result<IpcMessage> read_ipc_message(std::string_view message, std::string_view key);
// The array form, already split (the data moves on without a copy).
Result<IpcMessage> read_ipc_message(std::string_view given_key, std::string_view kind, std::string command,
                                    std::string data, std::string_view key);

}  // namespace korv::webview
