// A call's arguments come as one JSON object. Any other payload (null, a
// string, an array, a number, text with more after the object) is refused
// for every command, one that reads no key too, with a text that says so,
// before its body runs; a bytes payload is no JSON and keeps its own road.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/all_commands.hpp"
#include "app/dispatcher.hpp"
#include "data/data_folder.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace korv {
namespace {

std::string refusal(const std::string& command, const std::string& what) {
  return fmt::format("command {} expected its arguments as a JSON object, but the IPC call sent {}", command, what);
}

struct NotAnObject {
  std::string payload;
  std::string what;  // how the refusal names it
};

const std::vector<NotAnObject>& not_objects() {
  static const std::vector<NotAnObject> rows = {
      {"null", "null"},
      {"\"a text\"", "a string"},
      {"[]", "an array"},
      {"[{\"path\":\"a.txt\"}]", "an array"},
      {"5", "a number"},
      {"true", "a boolean"},
      {" null ", "null"},
      {"{} x", "text that is not one JSON value (trailing characters at line 1 column 4)"},
      {"{\"path\":\"a.txt\"}{}", "text that is not one JSON value (trailing characters at line 1 column 17)"},
      {"", "text that is not one JSON value (EOF while parsing a value at line 1 column 0)"},
  };
  return rows;
}

// Commands of every shape: no key, an optional key, a required key, sync
// on the window's thread and off it, async.
class ArgumentShapes : public ::testing::Test {
 protected:
  ArgumentShapes() {
    table.sync("no_keys", {}, [this]() { ++ran; });
    table.sync("optional_key", {"note"}, [this](std::optional<std::string>) { ++ran; });
    table.sync_off_window("required_key", {"path"}, [this](std::string) { ++ran; });
    table.async("async_no_keys", {}, [this]() { ++ran; });
    table.sync("takes_bytes", {"bytes"}, [this](Bytes) { ++ran; });
  }
  Result<std::string> call(const std::string& command, const std::string& payload) {
    app::Dispatcher dispatcher(table, app);
    return test::dispatch_text_and_wait(dispatcher, command, payload);
  }

  std::atomic<int> ran{0};
  CommandTable table;
  test::FakeApp app;
};

TEST_F(ArgumentShapes, APayloadThatIsNotAnObjectIsRefusedBeforeAnyBodyRuns) {
  for (const char* command : {"no_keys", "optional_key", "required_key", "async_no_keys"}) {
    for (const auto& row : not_objects()) {
      SCOPED_TRACE(fmt::format("{} {}", command, row.payload));
      EXPECT_EQ(call(command, row.payload), Result<std::string>(fail(refusal(command, row.what))));
    }
  }
  EXPECT_EQ(ran, 0) << "a body ran with a payload that is not an object";

  // An object, blanks around it or not, is read as before.
  EXPECT_EQ(call("no_keys", "{}"), Result<std::string>("null"));
  EXPECT_EQ(call("no_keys", " \n{\"unused\":1}\t"), Result<std::string>("null"));
  EXPECT_EQ(call("optional_key", "{}"), Result<std::string>("null"));
  EXPECT_EQ(call("required_key", R"({"path":"a.txt"})"), Result<std::string>("null"));
  EXPECT_EQ(call("async_no_keys", "{}"), Result<std::string>("null"));
  EXPECT_EQ(ran, 5);
  // The other refusals keep their texts.
  EXPECT_EQ(call("required_key", "{}"),
            Result<std::string>(fail("invalid args `path` for command `required_key`: command required_key missing "
                                     "required key path")));
}

// A bytes payload is no JSON text: a command that reads no key runs, a key
// read from it is refused as before.
TEST_F(ArgumentShapes, ABytesPayloadKeepsItsOwnRoad) {
  app::Dispatcher dispatcher(table, app);
  auto bytes_call = [&](const std::string& command) {
    std::promise<Result<std::string>> answered;
    auto answer = answered.get_future();
    IpcCall call;
    call.command = command;
    call.payload = "";
    call.bytes = std::vector<std::uint8_t>{1, 2, 3};
    call.answer = [&answered](Result<std::string> r) { answered.set_value(std::move(r)); };
    EXPECT_TRUE(dispatcher.dispatch(std::move(call)));
    return answer.get();
  };
  EXPECT_EQ(bytes_call("no_keys"), Result<std::string>("null"));
  EXPECT_EQ(bytes_call("required_key"),
            Result<std::string>(fail("invalid args `path` for command `required_key`: command required_key expected a "
                                     "value for key path but the IPC call used a bytes payload")));
  EXPECT_EQ(ran, 1);
}

// Every command of the program refuses them the same way, whatever keys it
// reads: no body runs (a home folder of the test's own all the same).
TEST(CallArgs, EveryCommandOfTheProgramRefusesAPayloadThatIsNotAnObject) {
  test::TempDir home("korv-call-args");
  data::ScopedHomeFolder scope(home.path());
  const CommandTable table = build_command_table();
  test::FakeApp app;
  app::Dispatcher dispatcher(table, app);
  ASSERT_GT(table.size(), 400u);
  for (const auto& [name, command] : table.all()) {
    for (const char* payload : {"null", "[]", "{} {}"}) {
      SCOPED_TRACE(fmt::format("{} {}", name, payload));
      const auto answer = test::dispatch_text_and_wait(dispatcher, name, payload);
      ASSERT_FALSE(answer) << "answered " << *answer;
      EXPECT_TRUE(answer.error().starts_with(
          fmt::format("command {} expected its arguments as a JSON object, but the IPC call sent ", name)))
          << answer.error();
    }
  }
  EXPECT_EQ(test::entry_names(home.path()), std::set<std::string>{}) << "a body ran and wrote in the home folder";
}

}  // namespace
}  // namespace korv
