#pragma once
// Fuzz entry points. Each takes one input of any bytes and must neither
// crash, hang nor leak; it aborts (after a line on standard error) when a
// property that must hold for every input does not. The fuzzer driver
// (fuzz/afl_driver.cpp) and the corpus replay test call the same functions.
#include <string_view>

namespace korv::fuzz {

// The strict JSON reader: generic values, records in object and in array
// form, object slices, with and without error positions.
void json_reader(std::string_view input);

// The IPC argument binding: the input as the payload of commands taking
// every argument type.
void ipc_arguments(std::string_view input);

// The WHATWG URL parser, alone and resolving against bases of each kind.
void url(std::string_view input);

// The website template engine: the input as a template text, with tokens
// and partials that include themselves.
void template_render(std::string_view input);

// The voice-command interpreter's text steps: the input as a transcript.
void voice_command(std::string_view input);

// The heartbeat file: the input as its front matter and as the whole file.
void heartbeat_file(std::string_view input);

struct Target {
  std::string_view name;
  void (*run)(std::string_view input);
};

inline constexpr Target kTargets[] = {
    {"json_reader", &json_reader},
    {"ipc_arguments", &ipc_arguments},
    {"url", &url},
    {"template_render", &template_render},
    {"voice_command", &voice_command},
    {"heartbeat_file", &heartbeat_file},
};

// Ends the process when `holds` is false: the fuzzer records the input.
void check(bool holds, std::string_view what);

}  // namespace korv::fuzz
