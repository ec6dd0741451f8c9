#include "dispatch/command_table.hpp"

#include <stdexcept>

namespace korv {

namespace {

// What a payload that is not a JSON object is, in a few words: its type
// when it is one JSON value of another type, else why it is none; nothing
// for null, which holds no keys. The caller's text itself is never echoed.
std::optional<std::string> what_payload_is(std::string_view payload) {
  auto value = json::parse(payload, json::ReadOptions{});
  if (!value) return "text that is not one JSON value (" + value.error() + ")";
  if (value->is_null()) return std::nullopt;
  if (value->is_string()) return "a string";
  if (value->is_array()) return "an array";
  if (value->is_boolean()) return "a boolean";
  return "a number";
}

}  // namespace

CallArgs::CallArgs(const IpcCall& call, AppHandle& app) : call_(call), app_(app) {
  // A bytes payload is no JSON: a key read from it is refused (raw).
  if (call.bytes) return;
  // Arguments come as one JSON object. Null (what the page sends for no
  // value, a function, NaN) gives no keys, so a missing required key is
  // refused as missing. Any other payload is refused as soon as a key is
  // read from it, never read as no arguments; a command that reads no key
  // runs whatever it holds.
  auto members = json::object_slices(call.payload);
  if (members) {
    members_ = std::move(*members);
    return;
  }
  if (auto what = what_payload_is(call.payload))
    not_an_object_ = fmt::format("command {} expected its arguments as a JSON object, but the IPC call sent {}",
                                 call.command, *what);
}

Result<std::optional<std::string_view>> CallArgs::raw(std::string_view key) const {
  if (call_.bytes)
    return fail("command {} expected a value for key {} but the IPC call used a bytes payload", call_.command, key);
  if (not_an_object_) return fail(*not_an_object_);
  for (const auto& m : members_)
    if (m.key == key) return std::optional<std::string_view>(m.value);
  return std::optional<std::string_view>();
}

namespace command_detail {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

Result<Bytes> read_bytes(std::string_view raw) {
  auto v = json::read<std::vector<std::uint8_t>>(raw, json::ReadOptions{.positions = false});
  if (!v) return fail(std::move(v.error()));
  return Bytes{std::move(*v)};
}

}  // namespace command_detail

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

void CommandTable::check_keys(const std::string& name, std::size_t given, std::size_t expected) {
  if (given != expected)
    throw std::logic_error(fmt::format("command {}: {} keys given for {} payload arguments", name, given, expected));
}

Command& CommandTable::insert(Command c) {
  if (!c.touches.named) {
    c.touches = defaults_;
    c.group_start_reads = default_start_reads_;
  }
  std::string name = c.name;
  auto [it, inserted] = commands_.emplace(name, std::move(c));
  if (!inserted) throw std::logic_error("command registered twice: " + name);
  return it->second;
}

}  // namespace korv
