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

// Data larger than this (characters of a message's data, bytes of an answer's
// JSON text) takes the large-data road of ipc_script.cpp: a message is POSTed
// to IPC_CALL_PATH of our scheme, an answer handed over by a call into the page.
inline constexpr std::size_t IPC_LARGE = 64 * 1024;
inline constexpr std::string_view IPC_CALL_PATH = "/.ipc/call";

// `key` is IPC_KEY_LENGTH characters of [0-9a-f].
std::string ipc_script(std::string_view key);

// A fresh key from the system's random source.
std::string new_ipc_key();

}  // namespace korv::webview
