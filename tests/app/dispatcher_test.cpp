#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/dispatcher.hpp"
#include "app/all_commands.hpp"
#include "platform/opener.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_app.hpp"
#include "support/wait_until.hpp"

namespace korv {
namespace {

using namespace std::chrono_literals;

// What the call's answer channel and the diagnostics saw, in one order.
class Recorder {
 public:
  void note(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  std::function<void(Result<std::string>)> answer() {
    return [this](Result<std::string> r) { note(r ? "ok " + *r : "err " + r.error()); };
  }
  bool wait_size(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test::kBusyMachineWait, [&] { return entries_.size() >= n; });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// Runs async bodies on a thread of its own, so a test can see when they start.
class ThreadPool : public TaskPool {
 public:
  ~ThreadPool() override { join(); }
  void post(std::function<void()> task) override {
    ++posted_;
    threads_.emplace_back([this, task = std::move(task)] {
      task();
      ++ended_;
    });
  }
  // Until every body posted so far has ended: whatever they answer is in.
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Tasks posted and not yet ended.
  int unfinished() const { return posted_.load() - ended_.load(); }

 private:
  std::vector<std::thread> threads_;
  std::atomic<int> posted_{0}, ended_{0};
};

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock l(m);
    cv.wait_for(l, test::kBusyMachineWait, [&] { return open; });
  }
};

std::thread::id main_thread() {
  static const std::thread::id id = std::this_thread::get_id();
  return id;
}
const std::thread::id main_thread_at_start = main_thread();

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    table_.sync("create_topic", {"projectId", "name"}, [](std::string project, std::string name) {
      return project + "/" + name;
    });
    table_.sync("with_optional", {"note", "count"}, [](std::optional<std::string> note, std::optional<std::uint32_t> n) {
      return Json{{"note", note ? Json(*note) : Json(nullptr)}, {"count", n ? Json(*n) : Json(nullptr)}};
    });
    table_.sync("take_json", {"value"}, [](Json v) { return v; });
    table_.sync("no_args", {}, [] { return std::string("ran"); });
    table_.sync("take_bytes", {"data"}, [](Bytes b) { return b.data.size(); });
    table_.sync("window_label", {}, [](Window& w) { return w.label(); });
    table_.sync("fails", {}, []() -> Status { return fail("Failed to do it: because"); });
    table_.sync("throws", {}, []() -> Status { throw std::runtime_error("body blew up"); });
    table_.sync_blocking("blocking_thread", {}, [] { return std::this_thread::get_id() != main_thread(); });
    table_.async("slow_echo", {"text"}, [this](std::string text) {
      gate_.wait();
      return text;
    });
  }

  IpcCall call(std::string name, std::string payload = "{}") {
    IpcCall c;
    c.command = std::move(name);
    c.payload = std::move(payload);
    c.window = app_.window("main");
    c.answer = rec_.answer();
    return c;
  }

  // Dispatches one call and returns (handled, what was answered).
  std::pair<bool, std::string> once(std::string name, std::string payload = "{}") {
    rec_.clear();
    bool handled = dispatcher().dispatch(call(std::move(name), std::move(payload)));
    auto e = rec_.entries();
    return {handled, e.empty() ? std::string("<no answer>") : e.front()};
  }

  app::Dispatcher dispatcher(std::function<bool()> has_pin = {}) {
    return app::Dispatcher(table_, app_,
                           {.has_pin = std::move(has_pin), .pool = &pool_,
                            .diagnostics_sink = [this](std::string_view l) { rec_.note(std::string(l)); }});
  }

  CommandTable table_;
  test::FakeApp app_;
  Recorder rec_;
  ThreadPool pool_;
  Gate gate_;
};

TEST_F(Dispatch, ArgumentsAreReadByExactKeyAndType) {
  struct Case {
    std::string command, payload, answer;
  };
  const std::string topic_err = "err invalid args `name` for command `create_topic`: ";
  const Case cases[] = {
      {"create_topic", R"({"projectId":"p","name":"n"})", R"(ok "p/n")"},
      {"create_topic", R"({"name":"n","projectId":"p","extra":[1,{"x":2}]})", R"(ok "p/n")"},
      {"create_topic", R"({"projectId":"p"})", topic_err + "command create_topic missing required key name"},
      {"create_topic", R"({"projectId":"p","Name":"n"})", topic_err + "command create_topic missing required key name"},
      {"create_topic", "{}",
       "err invalid args `projectId` for command `create_topic`: command create_topic missing required key projectId"},
      {"with_optional", "{}", R"(ok {"count":null,"note":null})"},
      {"with_optional", R"({"note":null,"count":null})", R"(ok {"count":null,"note":null})"},
      {"with_optional", R"({"note":"x","count":7})", R"(ok {"count":7,"note":"x"})"},
      {"take_json", R"({"value":null})", "ok null"},
      {"take_json", R"({"value":{"b":1,"a":[true]}})", R"(ok {"a":[true],"b":1})"},
      {"no_args", "[1,2,3]", R"(ok "ran")"},
      {"no_args", "not even json", R"(ok "ran")"},
      {"take_bytes", R"({"data":[0,255,7]})", "ok 3"},
      {"window_label", "{}", R"(ok "main")"},
      {"fails", "{}", "err Failed to do it: because"},
      {"throws", "{}", "err body blew up"},
  };
  for (const auto& c : cases) {
    auto [handled, answer] = once(c.command, c.payload);
    EXPECT_TRUE(handled) << c.command;
    EXPECT_EQ(answer, c.answer) << c.command << " " << c.payload;
  }
}

TEST_F(Dispatch, WrongTypesCarryTheReaderMessage) {
  // The reader's own wording is its business; the frame around it is fixed.
  for (std::string payload : {R"({"projectId":"p","name":5})", R"({"projectId":"p","name":null})",
                              R"({"projectId":"p","name":["n"]})"}) {
    auto [handled, answer] = once("create_topic", payload);
    EXPECT_TRUE(handled);
    EXPECT_TRUE(answer.starts_with("err invalid args `name` for command `create_topic`: ")) << answer;
    EXPECT_EQ(answer.find("missing required key"), std::string::npos) << answer;
  }
  for (std::string payload : {R"({"note":"x","count":-1})", R"({"note":"x","count":4294967296})",
                              R"({"note":"x","count":1.5})", R"({"note":3})"}) {
    auto [handled, answer] = once("with_optional", payload);
    EXPECT_TRUE(answer.starts_with("err invalid args `")) << payload << " " << answer;
  }
  auto [h, bytes] = once("take_bytes", R"({"data":[0,256]})");
  EXPECT_TRUE(bytes.starts_with("err invalid args `data` for command `take_bytes`: ")) << bytes;
}

TEST_F(Dispatch, BytesPayload) {
  auto with_bytes = [&](std::string name) {
    rec_.clear();
    IpcCall c = call(std::move(name));
    c.bytes = std::vector<std::uint8_t>{1, 2, 3};
    EXPECT_TRUE(dispatcher().dispatch(std::move(c)));
    return rec_.entries().at(0);
  };
  EXPECT_EQ(with_bytes("no_args"), R"(ok "ran")");
  EXPECT_EQ(with_bytes("create_topic"),
            "err invalid args `projectId` for command `create_topic`: command create_topic expected a value for key "
            "projectId but the IPC call used a bytes payload");
}

TEST_F(Dispatch, OnlyExactNamesAreHandled) {
  for (std::string name : {"No_args", "no_args ", " no_args", "no_arg", "no_args\n", "NO_ARGS", ""}) {
    auto [handled, answer] = once(name);
    EXPECT_FALSE(handled) << "[" << name << "]";
    EXPECT_EQ(answer, "<no answer>") << "[" << name << "]";
  }
}

TEST_F(Dispatch, BlockingSyncBodiesRunOnThePoolAndKeepTheirMode) {
  EXPECT_EQ(table_.find("blocking_thread")->mode, CommandMode::Sync);
  auto d = dispatcher();
  ASSERT_TRUE(d.dispatch(call("blocking_thread")));
  ASSERT_TRUE(rec_.wait_size(1));
  EXPECT_EQ(rec_.entries(), std::vector<std::string>{"ok true"});
}

TEST_F(Dispatch, AsyncBodiesRunOffTheCallingThreadAndAnswerOnce) {
  auto d = dispatcher();
  ASSERT_TRUE(d.dispatch(call("slow_echo", R"({"text":"hi"})")));
  EXPECT_TRUE(rec_.entries().empty());  // the dispatcher returned before the body finished
  gate_.release();
  ASSERT_TRUE(rec_.wait_size(1));
  pool_.join();
  EXPECT_EQ(rec_.entries(), std::vector<std::string>{R"(ok "hi")"});

  // An argument error of an async command comes from its task, too.
  rec_.clear();
  ASSERT_TRUE(d.dispatch(call("slow_echo", "{}")));
  ASSERT_TRUE(rec_.wait_size(1));
  EXPECT_EQ(rec_.entries().at(0),
            "err invalid args `text` for command `slow_echo`: command slow_echo missing required key text");
}

TEST_F(Dispatch, HasPinIsAnsweredByTheDispatcher) {
  rec_.clear();
  EXPECT_TRUE(dispatcher([] { return true; }).dispatch(call("has_pin", "garbage")));
  EXPECT_TRUE(dispatcher([] { return false; }).dispatch(call("has_pin")));
  EXPECT_TRUE(dispatcher([]() -> bool { throw std::runtime_error("config unreadable"); }).dispatch(call("has_pin")));
  EXPECT_EQ(rec_.entries(), (std::vector<std::string>{"ok true", "ok false", "ok false"}));
  EXPECT_FALSE(dispatcher().dispatch(call("has_pin")));  // not wired: not a command
}

// Calls of one lane run one at a time in the order they arrived; calls of
// another lane and calls of no lane run beside them.
class Lanes : public Dispatch {
 protected:
  Lanes() {
    table_.in_lane("child", CommandMode::Async, "lane_async", {"n"}, [this](std::string n) { return step(n); });
    table_.in_lane("child", CommandMode::Sync, "lane_sync", {"n"}, [this](std::string n) { return step(n); });
    table_.in_lane("other", CommandMode::Sync, "other_lane", {}, [] { return std::string("other"); });
    table_.async("no_lane", {}, [] { return std::string("free"); });
  }

  // A body of lane "child": notes when it starts and whether another body of
  // its lane was running then, and waits at the gate.
  std::string step(const std::string& n) {
    const bool alone = running_++ == 0;
    rec_.note("start " + n + (alone ? "" : " beside another"));
    {
      std::unique_lock lock(gate_mutex_);
      ++at_gate_;
      gate_changed_.wait_for(lock, test::kBusyMachineWait, [&] { return gate_open_; });
      --at_gate_;
    }
    --running_;
    return n;
  }
  // Every task handed to the pool has ended or waits at the gate: nothing
  // that could still start is left.
  bool settled() {
    std::lock_guard lock(gate_mutex_);
    return pool_.unfinished() == at_gate_;
  }
  void open_gate() {
    std::lock_guard lock(gate_mutex_);
    gate_open_ = true;
    gate_changed_.notify_all();
  }
  // The starts and answers of lane "child", in the order they came.
  std::vector<std::string> lane_entries() {
    std::vector<std::string> out;
    for (auto& e : rec_.entries())
      if (e.starts_with("start") || (e.starts_with("ok \"") && std::isdigit(static_cast<unsigned char>(e[4]))))
        out.push_back(e);
    return out;
  }

  std::atomic<int> running_{0};
  std::mutex gate_mutex_;
  std::condition_variable gate_changed_;
  int at_gate_ = 0;
  bool gate_open_ = false;
};

TEST_F(Lanes, OneLaneRunsOneCallAtATimeInArrivalOrderBesideTheRest) {
  auto d = dispatcher();
  for (std::string n : {"1", "2", "3", "4"}) {
    const bool sync = n == "2" || n == "3";
    ASSERT_TRUE(d.dispatch(call(sync ? "lane_sync" : "lane_async", fmt::format(R"({{"n":"{}"}})", n))));
  }
  ASSERT_TRUE(d.dispatch(call("other_lane")));
  ASSERT_TRUE(d.dispatch(call("no_lane")));
  // While the first call of the lane waits, the other lane and the call of
  // no lane are answered, and no second call of the lane has started.
  ASSERT_TRUE(test::wait_until([&] { return rec_.entries().size() >= 3 && settled(); }));
  auto entries = rec_.entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{R"(ok "free")", R"(ok "other")", "start 1"}));

  open_gate();
  ASSERT_TRUE(rec_.wait_size(3 + 3 + 4));
  pool_.join();
  EXPECT_EQ(lane_entries(), (std::vector<std::string>{"start 1", R"(ok "1")", "start 2", R"(ok "2")", "start 3",
                                                      R"(ok "3")", "start 4", R"(ok "4")"}));

  // A lane that ran empty takes calls again.
  rec_.clear();
  ASSERT_TRUE(d.dispatch(call("lane_async", R"({"n":"5"})")));
  ASSERT_TRUE(rec_.wait_size(2));
  EXPECT_EQ(rec_.entries(), (std::vector<std::string>{"start 5", R"(ok "5")"}));
}

// KORV_STARTUP_DIAGNOSTICS is read on every call; it is set only while no
// other thread of this program runs.
class Diagnostics : public Dispatch {
 protected:
  void TearDown() override { ::unsetenv("KORV_STARTUP_DIAGNOSTICS"); }
};

TEST_F(Diagnostics, LinesSurroundTheCallWhenTheVariableIsPresent) {
  auto d = dispatcher();
  ::unsetenv("KORV_STARTUP_DIAGNOSTICS");
  EXPECT_TRUE(d.invoke(call("no_args")));
  EXPECT_EQ(rec_.entries(), std::vector<std::string>{R"(ok "ran")"});

  for (const char* value : {"", "0", "1"}) {
    rec_.clear();
    ::setenv("KORV_STARTUP_DIAGNOSTICS", value, 1);
    EXPECT_TRUE(d.invoke(call("no_args")));
    EXPECT_FALSE(d.invoke(call("Open_url")));
    EXPECT_EQ(rec_.entries(), (std::vector<std::string>{"[native-dispatch] begin no_args", R"(ok "ran")",
                                                        "[native-dispatch] returned no_args",
                                                        "[native-dispatch] begin Open_url",
                                                        "[native-dispatch] returned Open_url"}))
        << "value [" << value << "]";
  }
}

TEST_F(Diagnostics, AsyncReturnedLineComesBeforeTheAnswer) {
  ::setenv("KORV_STARTUP_DIAGNOSTICS", "", 1);
  auto d = dispatcher();
  EXPECT_TRUE(d.invoke(call("slow_echo", R"({"text":"later"})")));
  gate_.release();
  ASSERT_TRUE(rec_.wait_size(3));
  EXPECT_EQ(rec_.entries(), (std::vector<std::string>{"[native-dispatch] begin slow_echo",
                                                      "[native-dispatch] returned slow_echo", R"(ok "later")"}));
}

// The shell's own commands from the real table.
class ShellCommands : public ::testing::Test {
 protected:
  std::string run(std::string name, std::string payload = "{}") {
    Recorder rec;
    IpcCall c;
    c.command = std::move(name);
    c.payload = std::move(payload);
    c.window = app_.window("main");
    c.answer = rec.answer();
    app::Dispatcher d(table_, app_);
    EXPECT_TRUE(d.dispatch(std::move(c)));
    EXPECT_TRUE(rec.wait_size(1));
    return rec.entries().at(0);
  }
  CommandTable table_ = build_command_table();
  test::FakeApp app_;
};

class RecordingOpener : public opener::Opener {
 public:
  explicit RecordingOpener(Status outcome) : outcome_(std::move(outcome)) {}
  Status open(std::string_view target) override {
    opened.emplace_back(target);
    return outcome_;
  }
  Status start(std::string_view) override { return {}; }
  std::vector<std::string> opened;

 private:
  Status outcome_;
};

TEST_F(ShellCommands, OpenUrlHandsTheTextOverUnchanged) {
  auto ok = std::make_shared<RecordingOpener>(Status{});
  {
    opener::ScopedOpener scoped(ok);
    EXPECT_EQ(run("open_url", R"({"url":"not a url at all \u00e9"})"), "ok null");
  }
  EXPECT_EQ(ok->opened, std::vector<std::string>{"not a url at all \xC3\xA9"});

  auto refusing = std::make_shared<RecordingOpener>(fail("xdg-open: no method available for opening 'zz:'"));
  opener::ScopedOpener scoped(refusing);
  EXPECT_EQ(run("open_url", R"({"url":"zz:"})"), "err Failed to open URL: xdg-open: no method available for opening 'zz:'");
  EXPECT_EQ(run("open_url", R"({"url":5})").substr(0, 47), "err invalid args `url` for command `open_url`: ");
}

// The hand-off of the sign-up page waits for a browser for minutes: it must
// never hold the window's thread; the quick ones answer there.
TEST_F(ShellCommands, OnlyTheQuickOnesAnswerOnTheWindowsThread) {
  auto refusing = std::make_shared<RecordingOpener>(fail("no opener here"));
  opener::ScopedOpener scoped(refusing);
  struct Case {
    const char* command;
    Json payload;
    bool on_the_calling_thread;
  };
  const Case cases[] = {
      {"collect_signup_attribution", Json::object(), false},
      {"open_url", {{"url", "https://example.test/"}}, true},
      {"get_home_dir", Json::object(), true},
      {"runtime_mode_status", Json::object(), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::answered_on_the_calling_thread(table_, app_, c.command, c.payload), c.on_the_calling_thread)
        << c.command;
}

TEST_F(ShellCommands, HomeDirAndRuntimeModeStatus) {
  EXPECT_EQ(run("get_home_dir"), "ok " + json::dump(Json(std::getenv("HOME"))));
  EXPECT_EQ(run("runtime_mode_status", "[]"),
            R"(ok {"accountScoped":false,"businessTaskTransferVersion":1,"clientOnly":false,"localWorkersAllowed":true})");
}

}  // namespace
}  // namespace korv
