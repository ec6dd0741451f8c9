#pragma once
// The script injected at document start into the top frame of pages of our
// own origin: window.__KORV__.invoke / listen, and the event entry point.
#include <string>
#include <string_view>

namespace korv::webview {

// Name of the script message handler the page posts to.
inline constexpr std::string_view IPC_HANDLER = "korv";
// Length of the per-process key every message starts with.
inline constexpr std::size_t IPC_KEY_LENGTH = 32;

// `key` is IPC_KEY_LENGTH characters of [0-9a-f].
std::string ipc_script(std::string_view key);

// A fresh key from the system's random source.
std::string new_ipc_key();

}  // namespace korv::webview
