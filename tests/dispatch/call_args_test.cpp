// A call's arguments come as one JSON object. Null (what the page's script
// sends for no value: null, a function, a Symbol, NaN, an object whose toJSON
// gives nothing) holds no keys: a command that reads none runs, one with
// only optional keys runs without them, one with a required key is refused
// as missing it. Any other payload that is not an object (a string, an
// array, text after the object) is refused where a key is read from it,
// before the body runs; a command that reads no key runs whatever the
// payload holds. A bytes payload is no JSON and keeps its own road.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data/data_folder.hpp"
#include "dispatch/all_commands.hpp"
#include "dispatch/dispatcher.hpp"
#include "startup/startup_hooks.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace korv {
namespace {

std::string refusal(const std::string& command, const std::string& what) {
  return fmt::format("command {} expected its arguments as a JSON object, but the IPC call sent {}", command, what);
}

std::string invalid_args_text(const std::string& key, const std::string& command, const std::string& detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

// Commands of every shape: no key (sync on the window's thread, async), only
// optional keys, a required key (sync off the window's thread), bytes. Each
// answers what it was given, so that a key read as given shows.
class ArgumentShapes : public ::testing::Test {
 protected:
  ArgumentShapes() {
    table.sync("no_keys", {}, [this]() { ++ran; });
    table.async("async_no_keys", {}, [this]() { ++ran; });
    table.sync("optional_keys", {"note", "count"}, [this](std::optional<std::string> note, std::optional<std::uint32_t> count) {
      ++ran;
      return fmt::format("{}/{}", note.value_or("-"), count ? std::to_string(*count) : "-");
    });
    table.sync_off_window("required_key", {"path"}, [this](std::string path) {
      ++ran;
      return path;
    });
    table.sync("takes_bytes", {"bytes"}, [this](Bytes) { ++ran; });
  }
  Result<std::string> call(const std::string& command, const std::string& payload) {
    dispatch::Dispatcher dispatcher(table, app);
    return test::dispatch_text_and_wait(dispatcher, command, payload);
  }
  Result<std::string> bytes_call(const std::string& command) {
    dispatch::Dispatcher dispatcher(table, app);
    std::promise<Result<std::string>> answered;
    auto answer = answered.get_future();
    IpcCall call;
    call.command = command;
    call.payload = "";
    call.bytes = std::vector<std::uint8_t>{1, 2, 3};
    call.answer = [&answered](Result<std::string> r) { answered.set_value(std::move(r)); };
    EXPECT_TRUE(dispatcher.dispatch(std::move(call)));
    return answer.get();
  }

  std::atomic<int> ran{0};
  CommandTable table;
  test::FakeApp app;
};

TEST_F(ArgumentShapes, EachKindOfCommandReadsEachKindOfPayloadAsItsKeysSay) {
  struct Row {
    std::string payload;  // as the page's script sends it; "bytes" for a bytes payload
    std::string sent_as;  // what the page was given
    std::string command;
    Result<std::string> answer;
  };
  const std::string missing = invalid_args_text("path", "required_key", "command required_key missing required key path");
  const std::string bytes_refused = "command required_key expected a value for key path but the IPC call used a bytes payload";
  const std::vector<Row> rows = {
      // The page's script sends null for every value JSON has no text for.
      {"null", "null", "no_keys", "null"},
      {"null", "a function", "async_no_keys", "null"},
      {"null", "{toJSON(){}}", "no_keys", "null"},
      {" null ", "null", "optional_keys", R"("-/-")"},
      {"null", "a function", "optional_keys", R"("-/-")"},
      {"null", "{toJSON(){}}", "optional_keys", R"("-/-")"},
      {"null", "null", "required_key", fail(missing)},
      {"null", "a function", "required_key", fail(missing)},
      {"null", "{toJSON(){}}", "required_key", fail(missing)},
      {"{}", "{}", "no_keys", "null"},
      {"{}", "{}", "optional_keys", R"("-/-")"},
      {R"({"note":"n","count":null})", "an object", "optional_keys", R"("n/-")"},
      {"{}", "{}", "required_key", fail(missing)},
      {R"({"path":"a.txt"})", "an object", "required_key", R"("a.txt")"},
      {"bytes", "a Uint8Array", "no_keys", "null"},
      {"bytes", "a Uint8Array", "async_no_keys", "null"},
      {"bytes", "a Uint8Array", "optional_keys",
       fail(invalid_args_text("note", "optional_keys",
                    "command optional_keys expected a value for key note but the IPC call used a bytes payload"))},
      {"bytes", "a Uint8Array", "required_key", fail(invalid_args_text("path", "required_key", bytes_refused))},
      // Other payloads that are not an object: run where no key is read,
      // refused where one is.
      {"[]", "an array", "no_keys", "null"},
      {"\"a text\"", "a string", "async_no_keys", "null"},
      {"{} x", "text after the object", "no_keys", "null"},
      {"[{\"path\":\"a.txt\"}]", "an array", "required_key",
       fail(invalid_args_text("path", "required_key", refusal("required_key", "an array")))},
      {"\"a text\"", "a string", "optional_keys",
       fail(invalid_args_text("note", "optional_keys", refusal("optional_keys", "a string")))},
      {"5", "a number", "optional_keys", fail(invalid_args_text("note", "optional_keys", refusal("optional_keys", "a number")))},
      {"true", "a boolean", "required_key",
       fail(invalid_args_text("path", "required_key", refusal("required_key", "a boolean")))},
      {"{\"path\":\"a.txt\"}{}", "text after the object", "required_key",
       fail(invalid_args_text("path", "required_key",
                    refusal("required_key", "text that is not one JSON value (trailing characters at line 1 column 17)")))},
      {"", "nothing", "optional_keys",
       fail(invalid_args_text("note", "optional_keys",
                    refusal("optional_keys", "text that is not one JSON value (EOF while parsing a value at line 1 column 0)")))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} given {} ({})", row.command, row.sent_as, row.payload));
    const int before = ran;
    const auto answer = row.payload == "bytes" ? bytes_call(row.command) : call(row.command, row.payload);
    EXPECT_EQ(answer, row.answer);
    EXPECT_EQ(ran - before, row.answer ? 1 : 0) << "a refused call ran its body, or an answered one did not";
  }
}

// A command the program registers that reads keys refuses a payload that is
// not an object, naming the key it could not read, and no body runs (a home
// folder of the test's own all the same).
TEST(CallArgs, EveryCommandOfTheProgramThatReadsKeysRefusesAPayloadThatIsNotAnObject) {
  test::TempDir home("korv-call-args");
  data::ScopedHomeFolder scope(home.path());
  const CommandTable table = build_command_table();
  test::FakeApp app;
  // The states the program registers before any call, as it does.
  for (const auto& register_state : startup_hooks::current().states)
    if (register_state) register_state(app.states());
  dispatch::Dispatcher dispatcher(table, app);
  ASSERT_GT(table.size(), 400u);
  for (const auto& [name, command] : table.all()) {
    if (command.keys.empty()) continue;
    for (const char* payload : {"[]", "{} {}", "\"text\""}) {
      SCOPED_TRACE(fmt::format("{} {}", name, payload));
      const auto answer = test::dispatch_text_and_wait(dispatcher, name, payload, app.window("main"));
      ASSERT_FALSE(answer) << "answered " << *answer;
      EXPECT_TRUE(answer.error().starts_with(fmt::format("invalid args `{}` for command `{}`: command {} expected its "
                                                         "arguments as a JSON object, but the IPC call sent ",
                                                         command.keys.front(), name, name)))
          << answer.error();
    }
  }
  EXPECT_EQ(test::entry_names(home.path()), std::set<std::string>{}) << "a body ran and wrote in the home folder";
}

}  // namespace
}  // namespace korv
