// The IPC argument binding against any payload: commands of every argument
// type read the same bytes. Properties: a command either answers a value
// that is valid JSON or refuses with the binding's own texts; a payload that
// is not one JSON object is refused by every command alike; a raw-bytes
// payload is refused by every command that takes a keyed argument; the
// binding of a payload does not depend on which command reads it first; a
// text keeps every byte it was sent with, so the path check refuses exactly
// the texts that hold a NUL byte.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/caller_path.hpp"
#include "dispatch/command_table.hpp"
#include "targets.hpp"

namespace korv::fuzz {
namespace {

struct Point {
  double x = 0;
  double y = 0;
  std::optional<std::string> label;
};

}  // namespace
}  // namespace korv::fuzz

template <>
struct korv::json::Record<korv::fuzz::Point> {
  using R = korv::fuzz::Point;
  static constexpr std::string_view name = "Point";
  static constexpr auto fields = std::make_tuple(field("x", &R::x), field("y", &R::y), field("label", &R::label));
};

namespace korv::fuzz {
namespace {

class QuietApp : public AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  Window* window(std::string_view) override { return nullptr; }
  void exit(int) override {}
  void restart() override {}
};

const CommandTable& table() {
  static const CommandTable t = [] {
    CommandTable t;
    t.sync("text", {"name", "note"}, [](std::string name, std::optional<std::string> note) {
      return name + note.value_or("");
    });
    t.sync("flags", {"on", "port", "size"}, [](bool on, std::uint16_t port, std::uint32_t size) {
      return on ? port + std::uint64_t{size} : 0;
    });
    t.sync("number", {"value"}, [](double value) { return value; });
    t.sync("any", {"value", "rest"}, [](Json value, std::optional<Json> rest) { return Json::array({value, rest ? *rest : Json()}); });
    t.sync("lists", {"names", "values"}, [](std::vector<std::string> names, std::vector<Json> values) {
      return names.size() + values.size();
    });
    t.sync("bytes", {"data"}, [](Bytes data) { return data.data.size(); });
    t.sync("record", {"point", "more"}, [](Point point, std::optional<std::vector<Point>> more) {
      return point.x + point.y + static_cast<double>(more ? more->size() : 0);
    });
    t.async("context", {"id"}, [](AppHandle&, std::string id) -> Result<void> {
      if (id.empty()) return fail("empty id");
      return {};
    });
    t.sync("path", {"name"}, [](std::string name) -> Result<std::string> {
      auto path = paths::from_text(name);
      if (!path) return fail(std::move(path.error()));
      return path->native();
    });
    t.sync("nothing", {}, [] {});
    return t;
  }();
  return t;
}

bool is_binding_error(const std::string& error, const Command& command) {
  return error.starts_with("invalid args `") && error.find("` for command `" + command.name + "`: ") != std::string::npos;
}

// The refusal of a payload that is not one JSON object, before any key.
bool is_not_an_object(const std::string& error, const Command& command) {
  return error.starts_with("command " + command.name + " expected its arguments as a JSON object, but the IPC call sent ");
}

// The command run on the call as the dispatcher runs it: the argument
// reader refuses a payload that is not an object by throwing its text.
Result<std::string> run(const Command& command, const IpcCall& call, AppHandle& app) {
  try {
    CallArgs args(call, app);
    return json_of(command.run(args));
  } catch (const std::invalid_argument& e) {
    return fail(std::string(e.what()));
  }
}

}  // namespace

void ipc_arguments(std::string_view input) {
  QuietApp app;
  IpcCall call{.command = "", .payload = std::string(input)};
  std::vector<std::string> first_pass;
  std::size_t not_an_object = 0;
  for (const auto& [name, command] : table().all()) {
    call.command = name;
    auto answer = run(command, call, app);
    if (answer) {
      check(json::parse(*answer).has_value(), "an answer is JSON");
      first_pass.push_back(*answer);
    } else {
      if (is_not_an_object(answer.error(), command)) ++not_an_object;
      check(is_binding_error(answer.error(), command) || is_not_an_object(answer.error(), command) ||
                answer.error() == "empty id" || (name == "path" && answer.error() == paths::kHoldsNul),
            "a refusal is the binding's");
      first_pass.push_back("ERR:" + answer.error());
    }
  }
  check(not_an_object == 0 || not_an_object == table().size(), "a payload that is not an object is refused by all");
  // The same payload again, commands in reverse order: the same outcomes.
  std::size_t i = first_pass.size();
  for (auto it = table().all().rbegin(); it != table().all().rend(); ++it) {
    call.command = it->first;
    auto answer = run(it->second, call, app);
    check((answer ? *answer : "ERR:" + answer.error()) == first_pass[--i], "binding does not depend on order");
  }

  // The name as the text command keeps it (with the note after it) and as
  // the path check sees it: refused exactly when the kept text holds a NUL.
  {
    call.command = "text";
    auto text = run(*table().find("text"), call, app);
    call.command = "path";
    auto path = run(*table().find("path"), call, app);
    if (text && path) {
      auto name = json::parse(*path);
      auto kept = json::parse(*text);
      check(name && kept && name->is_string() && kept->is_string() &&
                kept->get_ref<const std::string&>().starts_with(name->get_ref<const std::string&>()) &&
                paths::usable(name->get_ref<const std::string&>()),
            "a path that passes is the name the text keeps, without a NUL");
    }
    if (text && !path && path.error() == paths::kHoldsNul) {
      auto kept = json::parse(*text);
      check(kept && kept->is_string() && !paths::usable(kept->get_ref<const std::string&>()),
            "a path refused for a NUL is a name that holds one");
    }
  }

  // The same bytes as a raw-bytes payload.
  if (input.size() <= 4096) {
    IpcCall raw{.command = "", .bytes = std::vector<std::uint8_t>(input.begin(), input.end())};
    for (const auto& [name, command] : table().all()) {
      raw.command = name;
      auto answer = run(command, raw, app);
      check(command.keys.empty() == answer.has_value(), "a bytes payload binds no keyed argument");
    }
  }
}

}  // namespace korv::fuzz
