#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "dispatch/dispatcher.hpp"
#include "dispatch/all_commands.hpp"
#include "core/call_stop.hpp"
#include "core/process.hpp"
#include "core/store_door.hpp"
#include "data/data_folder.hpp"
#include "platform/opener.hpp"
#include "support/dispatch_call.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"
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

// Runs each task on a thread of its own, so a test can see when they start.
class ThreadPool : public TaskPool {
 public:
  ~ThreadPool() override { join(); }
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    ++posted_;
    threads_.emplace_back([this, task = std::move(task)] {
      {
        std::unique_lock lock(mutex_);
        resumed_.wait(lock, [&] { return !paused_; });
      }
      task();
      ++ended_;
    });
  }
  // While paused, a posted task waits before it runs: the body of a call
  // that has started is not entered yet.
  void pause() {
    std::lock_guard lock(mutex_);
    paused_ = true;
  }
  void resume() {
    std::lock_guard lock(mutex_);
    paused_ = false;
    resumed_.notify_all();
  }
  // Until every body posted so far has ended: whatever they answer is in.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  // Tasks posted and not yet ended.
  int unfinished() const { return posted_.load() - ended_.load(); }
  int posted() const { return posted_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable resumed_;
  bool paused_ = false;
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

  dispatch::Dispatcher dispatcher() {
    return dispatch::Dispatcher(table_, app_,
                           {.pool = &pool_, .diagnostics_sink = [this](std::string_view l) { rec_.note(std::string(l)); }});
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
      {"no_args", "{}", R"(ok "ran")"},
      {"no_args", "[1,2,3]", R"(ok "ran")"},
      {"no_args", "not even json", R"(ok "ran")"},
      {"create_topic", "[1,2,3]",
       "err invalid args `projectId` for command `create_topic`: command create_topic expected its arguments as a "
       "JSON object, but the IPC call sent an array"},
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

// A road that takes a string as it is gets a string body's text unwritten;
// every other answer, and every answer on a road that takes none, comes as
// JSON text.
TEST_F(Dispatch, AStringAnswerTakesTheStringRoadWhereTheCallHasOne) {
  struct Case {
    std::string command, payload, with_string_road, without;
  };
  const Case cases[] = {
      {"create_topic", R"({"projectId":"p\"","name":"n\u0000"})", std::string("string p\"/n") + '\0',
       R"(ok "p\"/n\u0000")"},
      {"slow_echo", R"({"text":"caf\u00e9"})", "string caf\xC3\xA9", "ok \"caf\xC3\xA9\""},
      {"take_bytes", R"({"data":[1]})", "ok 1", "ok 1"},
      {"take_json", R"({"value":"x"})", R"(ok "x")", R"(ok "x")"},
      {"fails", "{}", "err Failed to do it: because", "err Failed to do it: because"},
  };
  gate_.release();
  for (const auto& c : cases) {
    for (const bool string_road : {true, false}) {
      rec_.clear();
      IpcCall ipc = call(c.command, c.payload);
      if (string_road) ipc.answer_string = [this](std::string text) { rec_.note("string " + text); };
      auto d = dispatcher();
      ASSERT_TRUE(d.dispatch(std::move(ipc)));
      ASSERT_TRUE(rec_.wait_size(1));
      pool_.join();
      EXPECT_EQ(rec_.entries(), std::vector<std::string>{string_road ? c.with_string_road : c.without})
          << c.command << (string_road ? " with" : " without") << " a string road";
    }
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

// A window's thread of its own: calls are dispatched there, as the webview
// layer does, and a quick body whose turn comes on another thread is handed
// back to it.
class WindowThread {
 public:
  WindowThread() : thread_([this] { loop(); }) {}
  ~WindowThread() {
    post({});
    thread_.join();
  }
  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(fn));
    changed_.notify_all();
  }
  // Runs fn there and waits until it has returned.
  void run(const std::function<void()>& fn) {
    Gate done;
    post([&] {
      fn();
      done.release();
    });
    done.wait();
  }
  bool current() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void loop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !work_.empty(); });
        fn = std::move(work_.front());
        work_.pop_front();
      }
      if (!fn) return;
      fn();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> work_;
  std::thread thread_;
};

// Bodies that note where and when they start, and wait while their number
// is held.
class Order : public Dispatch {
 protected:
  Order() {
    table_.sync("quick", {"n"}, [this](std::string n) { return step(n); });
    table_.sync_off_window("slow", {"n"}, [this](std::string n) { return step(n); });
    table_.async("later", {"n"}, [this](std::string n) { return step(n); });
    table_.sync("constant", {}, [] { return std::string("same"); }).touches_nothing();
    // Commands that name what they touch.
    table_.sync_off_window("read_config", {"n"}, [this](std::string n) { return step(n); }).reads(Store::Config);
    table_.sync_off_window("change_config", {"n"}, [this](std::string n) { return step(n); }).changes(Store::Config);
    table_.sync_off_window("read_chat", {"n"}, [this](std::string n) { return step(n); }).reads(Store::Chat);
    table_.async("later_read_config", {"n"}, [this](std::string n) { return step(n); }).reads(Store::Config);
    table_.async("later_read_chat", {"n"}, [this](std::string n) { return step(n); }).reads(Store::Chat);
    table_.sync_off_window("change_chat", {"n"}, [this](std::string n) { return step(n); }).changes(Store::Chat);
    table_.sync_off_window("reply", {"n"}, [this](std::string n) { return step(n); })
        .reads(Store::Config)
        .changes(Store::Chat)
        .ends_at_quit();
    table_.async("later_change_config", {"n"}, [this](std::string n) { return step(n); }).changes(Store::Config);
    // A reply that reads the settings only to start its child.
    table_.sync_off_window("reply_to_start", {"n"}, [this](std::string n) { return take_inputs_then_step(n); })
        .reads_to_start(Store::Config)
        .changes(Store::Chat);
    table_.async("later_reply_to_start", {"n"}, [this](std::string n) { return take_inputs_then_step(n); })
        .reads_to_start(Store::Config | Store::Skills)
        .reads(Store::Skills)
        .changes(Store::Chat);
    // File commands ordered by the places they name, and one by its store.
    table_.sync_off_window("save_at", {"n", "path"}, [this](std::string n, std::string) { return step(n); })
        .changes(Store::UserFiles)
        .places({"path"});
    table_.sync_off_window("read_at", {"n", "path"}, [this](std::string n, std::string) { return step(n); })
        .reads(Store::UserFiles)
        .places({"path"});
    table_.sync_off_window("rename_at", {"n", "path", "newName"},
                           [this](std::string n, std::string, std::string) { return step(n); })
        .changes(Store::UserFiles)
        .places({"path", place_beside("path", "newName")});
    table_.sync_off_window("change_skills", {"n"}, [this](std::string n) { return step(n); }).changes(Store::Skills);
    // Long work: an agent's turn, in turn with the other turns of its topic,
    // which reads the settings to start; and one that writes the skills once
    // it runs, held as "<n> write" while it writes.
    table_.async("turn", {"n", "topic"}, [this](std::string n, std::optional<std::string>) {
            return take_inputs_then_step(n);
          })
        .reads_to_start(Store::Config)
        .reads(Store::Chat)
        .changes(Store::Chat | Store::UserFiles)
        .long_work({"topic"});
    table_.async("turn_that_writes", {"n"}, [this](std::string n) {
            take_inputs_then_step(n);
            store_door::ShortChange writing(Store::Skills);
            rec_.note("writing " + n);
            wait_while_held(n + " write");
            return n;
          })
        .reads(Store::Chat)
        .changes(Store::Chat | Store::Skills)
        .long_work();
    table_.sync_off_window("read_files", {"n"}, [this](std::string n) { return step(n); }).reads(Store::UserFiles);
  }

  void wait_while_held(const std::string& n) {
    std::unique_lock lock(held_mutex_);
    held_changed_.wait_for(lock, test::kBusyMachineWait, [&] { return !held_.contains(n); });
  }
  std::string step(const std::string& n) {
    rec_.note("start " + n + (window_.current() ? " window" : " pool"));
    wait_while_held(n);
    return n;
  }
  // Held first as "<n> inputs" before it says it has taken its inputs, then as "<n>".
  std::string take_inputs_then_step(const std::string& n) {
    rec_.note("start " + n + " pool");
    wait_while_held(n + " inputs");
    store_door::inputs_taken();
    rec_.note("taken " + n);
    wait_while_held(n);
    return n;
  }
  void hold(const std::string& n) {
    std::lock_guard lock(held_mutex_);
    held_.insert(n);
  }
  void release(const std::string& n) {
    std::lock_guard lock(held_mutex_);
    held_.erase(n);
    held_changed_.notify_all();
  }

  // Sends the call from the window's thread, as the page does.
  void send(const std::string& command, const std::string& n = "", Json args = Json::object()) {
    if (!n.empty()) args["n"] = n;
    IpcCall c = call(command, args.dump());
    c.answer = [this, n](Result<std::string> r) { rec_.note(r ? "answer " + n : "refused " + n + ": " + r.error()); };
    window_.run([&] { EXPECT_TRUE(order_.dispatch(std::move(c))); });
  }
  bool saw(const std::string& entry) {
    auto e = rec_.entries();
    return std::find(e.begin(), e.end(), entry) != e.end();
  }

  WindowThread window_;
  std::mutex held_mutex_;
  std::condition_variable held_changed_;
  std::set<std::string> held_;
  dispatch::Dispatcher order_{table_, app_,
                         {.pool = &pool_,
                          .to_window_thread = [this](std::function<void()> fn) { window_.post(std::move(fn)); },
                          .on_window_thread = [this] { return window_.current(); }}};
};

TEST_F(Order, EachSyncCallStartsOnlyOnceEverySyncCallBeforeItHasAnswered) {
  hold("1");
  send("slow", "1");
  send("quick", "2");
  send("slow", "3");
  send("quick", "4");
  ASSERT_TRUE(test::wait_until([&] { return saw("start 1 pool"); }));
  // Every later call was dispatched and none of them started: not on the
  // window's thread, and nothing more was handed to the pool.
  EXPECT_EQ(rec_.entries(), std::vector<std::string>{"start 1 pool"});
  EXPECT_EQ(pool_.posted(), 1);

  release("1");
  ASSERT_TRUE(rec_.wait_size(8));
  EXPECT_EQ(rec_.entries(), (std::vector<std::string>{"start 1 pool", "answer 1", "start 2 window", "answer 2",
                                                      "start 3 pool", "answer 3", "start 4 window", "answer 4"}));
}

TEST_F(Order, AQuickCallWithNothingQueuedAnswersBeforeDispatchReturns) {
  send("quick", "1");
  EXPECT_EQ(rec_.entries(), (std::vector<std::string>{"start 1 window", "answer 1"}));
  EXPECT_EQ(pool_.posted(), 0);
}

// An async call that names nothing changes everything: it starts once the
// calls before it have answered, and the calls after it wait for its answer.
TEST_F(Order, AnAsyncCallStartsAfterTheSyncCallsBeforeItAndTheNextWaitsForItsAnswer) {
  hold("1");
  hold("2");
  send("slow", "1");
  send("later", "2");
  send("quick", "3");
  ASSERT_TRUE(test::wait_until([&] { return saw("start 1 pool"); }));
  EXPECT_EQ(rec_.entries(), std::vector<std::string>{"start 1 pool"});

  release("1");
  ASSERT_TRUE(test::wait_until([&] { return saw("start 2 pool"); }));
  EXPECT_FALSE(saw("start 3 window"));
  release("2");
  ASSERT_TRUE(test::wait_until([&] { return saw("answer 3"); }));
  EXPECT_EQ(rec_.entries(), (std::vector<std::string>{"start 1 pool", "answer 1", "start 2 pool", "answer 2",
                                                      "start 3 window", "answer 3"}));
}

TEST_F(Order, ACommandThatTouchesNothingAnswersBesideAHeldCall) {
  hold("1");
  send("slow", "1");
  send("constant");
  EXPECT_TRUE(saw("answer "));
  EXPECT_FALSE(saw("answer 1"));
  release("1");
  ASSERT_TRUE(test::wait_until([&] { return saw("answer 1"); }));
}

// One call of a table row: "1" is the one held.
struct Sent {
  std::string command, n;
  Json args = Json::object();
};
struct HeldCase {
  const char* name;
  std::vector<Sent> sent;
  std::vector<std::string> while_held;  // answered while "1" is held
  std::vector<std::string> after;       // answered only once "1" is
};

class HeldOrder : public Order {
 protected:
  void check(const HeldCase& c) {
    SCOPED_TRACE(c.name);
    rec_.clear();
    hold("1");
    for (const auto& each : c.sent) send(each.command, each.n, each.args);
    ASSERT_TRUE(test::wait_until([&] { return saw("start 1 pool") || saw("start 1 window"); }));
    for (const auto& n : c.while_held) EXPECT_TRUE(test::wait_until([&] { return saw("answer " + n); })) << n;
    // And whatever their ends started has ended: only "1" is still at work.
    ASSERT_TRUE(test::wait_until([&] { return pool_.unfinished() == 1; }));
    // Whatever waits behind "1" has not started by the time the others answered.
    for (const auto& n : c.after) EXPECT_FALSE(saw("start " + n + " pool") || saw("start " + n + " window")) << n;
    release("1");
    ASSERT_TRUE(test::wait_until([&] { return order_.settled() && saw("answer 1"); }));
    for (const auto& n : c.after) {
      ASSERT_TRUE(test::wait_until([&] { return saw("answer " + n); })) << n;
      auto e = rec_.entries();
      EXPECT_LT(std::find(e.begin(), e.end(), "answer 1"), std::find(e.begin(), e.end(), "answer " + n)) << n;
    }
    pool_.join();
  }
};

// A call waits only for the earlier calls that change what it touches or
// read what it changes; one that names nothing waits for everything. An
// async call holds back like a sync one until it answers; a call's start
// reads only until its body has taken its inputs.
TEST_F(HeldOrder, ACallWaitsOnlyForEarlierCallsThatShareWithIt) {
  const HeldCase cases[] = {
      {"two reads of one store", {{"read_config", "1"}, {"read_config", "2"}}, {"2"}, {}},
      {"a read of another store beside a change", {{"change_config", "1"}, {"read_chat", "2"}}, {"2"}, {}},
      {"a read after a change", {{"change_config", "1"}, {"read_config", "2"}}, {}, {"2"}},
      {"a change after a read", {{"read_config", "1"}, {"change_config", "2"}}, {}, {"2"}},
      {"an async read after a change", {{"change_config", "1"}, {"later_read_config", "2"}}, {}, {"2"}},
      // The end of an unrelated call starts nothing that waits behind the change.
      {"an async read after a change, while an unrelated call ends",
       {{"change_config", "1"}, {"later_read_config", "2"}, {"read_chat", "3"}},
       {"3"},
       {"2"}},
      {"a reply reads config: a config save waits", {{"reply", "1"}, {"change_config", "2"}, {"read_chat", "3"}},
       {}, {"2", "3"}},
      {"a call that names nothing", {{"read_chat", "1"}, {"quick", "2"}, {"constant", ""}}, {""}, {"2"}},
      // A read waiting behind a change holds back a later change of the same store.
      {"no overtaking of a waiting call",
       {{"change_config", "1"}, {"read_config", "2"}, {"change_config", "3"}, {"read_chat", "4"}},
       {"4"},
       {"2", "3"}},
      {"an async change, then a read of its store",
       {{"later_change_config", "1"}, {"read_config", "2"}, {"read_chat", "3"}},
       {"3"},
       {"2"}},
      {"an async change, then an async read", {{"later_change_config", "1"}, {"later_read_config", "2"}}, {}, {"2"}},
      {"an async read beside a read; a change of its store waits",
       {{"later_read_config", "1"}, {"read_config", "2"}, {"change_config", "3"}},
       {"2"},
       {"3"}},
      {"a reply that has taken its inputs: a config save goes on, a change of the chats waits",
       {{"reply_to_start", "1"}, {"change_config", "2"}, {"change_chat", "3"}, {"read_config", "4"}},
       {"2", "4"},
       {"3"}},
      {"an async reply that has taken its inputs still holds what it reads while it runs",
       {{"later_reply_to_start", "1"}, {"change_config", "2"}, {"change_skills", "3"}},
       {"2"},
       {"3"}},
  };
  for (const auto& c : cases) check(c);
}

// Long work holds the order only until it has taken its inputs: from then on
// the calls after it neither wait for it nor are waited for, but another
// turn of the same topic. A call that waits holds nothing it reads only to
// start, and long work that waits holds nothing at all.
TEST_F(HeldOrder, LongWorkHoldsTheOrderOnlyUntilItHasStarted) {
  const auto topic = [](const char* t) { return Json{{"topic", t}}; };
  const HeldCase cases[] = {
      {"a turn under way: its stores are free",
       {{"turn", "1", topic("a")}, {"change_config", "2"}, {"change_chat", "3"}, {"read_chat", "4"},
        {"read_files", "5"}},
       {"2", "3", "4", "5"},
       {}},
      {"two turns of one topic keep their order, another topic's turn goes on",
       {{"turn", "1", topic("a")}, {"turn", "2", topic("a")}, {"turn", "3", topic("b")}, {"change_chat", "4"}},
       {"3", "4"},
       {"2"}},
      {"a turn waiting behind a change holds none of what it touches",
       {{"change_chat", "1"}, {"turn", "2", topic("a")}, {"read_files", "3"}, {"change_config", "4"}},
       {"3", "4"},
       {"2"}},
      {"a reply waiting behind a change holds not what it reads only to start",
       {{"change_chat", "1"}, {"later_reply_to_start", "2"}, {"change_config", "3"}, {"change_skills", "4"}},
       {"3"},
       {"2", "4"}},
  };
  for (const auto& c : cases) check(c);
}

// A call that waited holds its start reads only once it starts, and then as
// a call sent at that moment: not while a change of them sent after it runs.
TEST_F(Order, AWaitingCallTakesItsStartReadsWhenItStarts) {
  hold("1");
  hold("3");
  send("change_chat", "1");
  send("later_reply_to_start", "2");
  send("change_config", "3");
  ASSERT_TRUE(test::wait_until([&] { return saw("start 3 pool"); })) << "the save waited for the reply to start";
  release("1");
  ASSERT_TRUE(test::wait_until([&] { return saw("answer 1"); }));
  EXPECT_FALSE(saw("start 2 pool")) << "the reply started beside a change of the settings it reads to start";
  release("3");
  ASSERT_TRUE(test::wait_until([&] { return saw("answer 2") && order_.settled(); }));
  auto e = rec_.entries();
  EXPECT_LT(std::find(e.begin(), e.end(), "answer 3"), std::find(e.begin(), e.end(), "start 2 pool"));
  pool_.join();
}

// What long work writes once it runs is a short change at that moment: it
// waits for the calls running then that share its stores, and the calls
// sent while it writes wait for it; the others do not.
TEST_F(Order, LongWorksLaterWriteIsOrderedAsACallSentThen) {
  hold("1");
  hold("1 write");
  hold("2");
  send("turn_that_writes", "1");
  ASSERT_TRUE(test::wait_until([&] { return saw("taken 1"); }));
  send("change_skills", "2");
  ASSERT_TRUE(test::wait_until([&] { return saw("start 2 pool"); })) << "a save waited for long work under way";
  release("1");
  send("read_chat", "3");
  ASSERT_TRUE(test::wait_until([&] { return saw("answer 3"); }));
  EXPECT_FALSE(saw("writing 1")) << "the write ran beside a change of its store";
  release("2");
  ASSERT_TRUE(test::wait_until([&] { return saw("writing 1"); }));
  send("change_skills", "4");
  send("read_config", "5");
  ASSERT_TRUE(test::wait_until([&] { return saw("answer 5"); }));
  EXPECT_FALSE(saw("start 4 pool")) << "a change sent during the write ran beside it";
  release("1 write");
  ASSERT_TRUE(test::wait_until([&] { return saw("answer 1") && saw("answer 4") && order_.settled(); }));
  pool_.join();
}

// At the road out long work is let go: the quit waits not for it, a turn
// that had not begun never begins, and the save behind it runs at once.
TEST_F(Order, TheRoadOutLetsGoOfLongWork) {
  hold("1");
  hold("2");
  send("turn", "1", {{"topic", "a"}});
  send("turn", "2", {{"topic", "a"}});
  send("change_chat", "3");
  ASSERT_TRUE(test::wait_until([&] { return saw("taken 1") && saw("answer 3"); }));
  hold("4 inputs");
  send("turn", "4", {{"topic", "b"}});
  ASSERT_TRUE(test::wait_until([&] { return saw("start 4 pool"); }));
  send("change_chat", "5");
  order_.stop_accepting();
  EXPECT_TRUE(saw("refused 2: The program is quitting: turn was not run"));
  ASSERT_TRUE(test::wait_until([&] { return saw("answer 5"); })) << "a save waited behind long work at the quit";
  EXPECT_TRUE(order_.settled());
  EXPECT_TRUE(order_.unanswered().empty());
  EXPECT_FALSE(saw("start 2 pool"));
  release("1");
  release("4 inputs");
  release("4");
  pool_.join();
}

// Until its body says it has taken its inputs, a reply holds back a change
// of what it reads to start; from then on that change starts while the reply
// still runs.
TEST_F(Order, StartReadsHoldBackOnlyUntilTheBodyHasTakenItsInputs) {
  for (const char* reply : {"reply_to_start", "later_reply_to_start"}) {
    SCOPED_TRACE(reply);
    rec_.clear();
    hold("1 inputs");
    hold("1");
    const int posted = pool_.posted();
    send(reply, "1");
    send("change_config", "2");
    ASSERT_TRUE(test::wait_until([&] { return saw("start 1 pool"); }));
    // Whether a call starts is settled as it is sent: only the reply went to the pool.
    EXPECT_EQ(pool_.posted(), posted + 1) << "the save started before the reply had read the settings";
    release("1 inputs");
    ASSERT_TRUE(test::wait_until([&] { return saw("answer 2"); }));
    EXPECT_FALSE(saw("answer 1"));
    auto e = rec_.entries();
    EXPECT_LT(std::find(e.begin(), e.end(), "taken 1"), std::find(e.begin(), e.end(), "start 2 pool"));
    release("1");
    ASSERT_TRUE(test::wait_until([&] { return saw("answer 1") && order_.settled(); }));
    pool_.join();
  }
}

// A user file is ordered by its place: a place holds what is inside it, a
// rename holds both names, and a command without places holds every file.
// A place in the data folder is a place of the store that owns it too.
TEST_F(HeldOrder, FileCommandsWaitOnlyForTheirOwnPlaces) {
  test::TempDir home{"korv-order-places"};
  data::ScopedHomeFolder scoped(home.path());
  const std::string work = (home / "work").string(), data = (home / ".korv").string();
  const auto at = [](const std::string& path) { return Json{{"path", path}}; };
  const HeldCase cases[] = {
      {"unrelated places side by side",
       {{"save_at", "1", at(work + "/a.txt")}, {"save_at", "2", at(work + "/b.txt")},
        {"read_at", "3", at(work + "/a.txt.bak")}},
       {"2", "3"},
       {}},
      {"the same place, named another way",
       {{"save_at", "1", at(work + "/a.txt")}, {"read_at", "2", at(work + "/sub/../a.txt")}}, {}, {"2"}},
      {"two reads of one place", {{"read_at", "1", at(work + "/a.txt")}, {"read_at", "2", at(work + "/a.txt")}},
       {"2"}, {}},
      {"a save inside a folder being read", {{"read_at", "1", at(work)}, {"save_at", "2", at(work + "/in/c.txt")}},
       {}, {"2"}},
      {"a folder renamed holds what is inside it and its new name",
       {{"rename_at", "1", {{"path", work + "/dir"}, {"newName", "moved"}}},
        {"read_at", "2", at(work + "/dir/deep/x.txt")}, {"save_at", "3", at(work + "/moved")},
        {"read_at", "4", at(work + "/dirt")}},
       {"4"},
       {"2", "3"}},
      // The body trims the new name: the place is the trimmed one.
      {"a rename to a name with white space around it holds the trimmed name",
       {{"rename_at", "1", {{"path", work + "/a.txt"}, {"newName", " b.txt\t"}}},
        {"save_at", "2", at(work + "/b.txt")}},
       {},
       {"2"}},
      {"a command without places holds every file",
       {{"save_at", "1", at(work + "/a.txt")}, {"read_files", "2"}, {"read_at", "3", at(work + "/b.txt")}},
       {"3"},
       {"2"}},
      {"a save of the data folder's config.json, then a read of the settings",
       {{"save_at", "1", at(data + "/config.json")}, {"read_config", "2"}, {"read_chat", "3"}}, {"3"}, {"2"}},
      {"a save of the settings, then a read of config.json",
       {{"change_config", "1"}, {"read_at", "2", at(data + "/config.json")}, {"read_at", "3", at(work + "/a.txt")}},
       {"3"},
       {"2"}},
      {"a chat's file in the data folder is the chats'",
       {{"change_chat", "1"}, {"read_at", "2", at(data + "/projects/p/topics/t/sessions/s.json")},
        {"read_at", "3", at(data + "/config.json")}},
       {"3"},
       {"2"}},
  };
  for (const auto& c : cases) check(c);
}

// At the road out a call that only waits for an answer no page will read
// stops holding back the saves queued behind it; the quit waits for those.
TEST_F(Order, TheRoadOutLetsGoOfRepliesAndReadsAndFinishesTheSavesBehindThem) {
  hold("1");
  hold("4");
  send("reply", "1");
  send("change_config", "2");
  send("read_config", "3");
  send("change_chat", "6");
  send("read_chat", "7");
  ASSERT_TRUE(test::wait_until([&] { return saw("start 1 pool"); }));
  EXPECT_EQ(order_.unanswered(),
            (std::vector<std::string>{"reply", "change_config", "read_config", "change_chat", "read_chat"}));

  order_.stop_accepting();
  // The reads still waiting are answered at once; the config save starts
  // beside the reply, whose child still writes the session: a change of the
  // session waits for it, and the quit waits for that change.
  EXPECT_TRUE(saw("refused 3: The program is quitting: read_config was not run"));
  EXPECT_TRUE(saw("refused 7: The program is quitting: read_chat was not run"));
  ASSERT_TRUE(test::wait_until([&] { return saw("answer 2"); }));
  EXPECT_EQ(order_.unanswered(), std::vector<std::string>{"change_chat"});
  EXPECT_FALSE(saw("start 6 pool"));
  EXPECT_FALSE(order_.settled());
  release("1");
  ASSERT_TRUE(test::wait_until([&] { return saw("answer 1") && order_.settled(); }));
  auto e = rec_.entries();
  EXPECT_LT(std::find(e.begin(), e.end(), "answer 1"), std::find(e.begin(), e.end(), "start 6 pool"));
}

// A call the road out lets go of after it started but before its body was
// entered is answered as not run, and its body never begins; a save that
// started beside it still runs.
TEST_F(Order, ACallLetGoBeforeItsBodyBeganNeverBegins) {
  pool_.pause();
  send("reply", "1");
  send("change_skills", "2");
  send("read_config", "3");
  ASSERT_TRUE(test::wait_until([&] { return pool_.posted() == 3; })) << "the three calls did not all start";
  order_.stop_accepting();
  pool_.resume();
  ASSERT_TRUE(test::wait_until([&] { return saw("answer 2") && order_.settled() && pool_.unfinished() == 0; }));
  EXPECT_TRUE(saw("refused 1: The program is quitting: reply was not run"));
  EXPECT_TRUE(saw("refused 3: The program is quitting: read_config was not run"));
  EXPECT_FALSE(saw("start 1 pool"));
  EXPECT_FALSE(saw("start 3 pool"));
  EXPECT_TRUE(saw("start 2 pool"));
}

// Quick calls queued behind a held one run in turn on the window's thread:
// a queue of any length costs no stack.
TEST_F(Order, ALongQueueRunsInItsOrder) {
  constexpr int queued = 50'000;
  hold("0");
  send("slow", "0");
  window_.run([&] {
    for (int i = 1; i <= queued; ++i) {
      IpcCall c = call("quick", fmt::format(R"({{"n":"{}"}})", i));
      c.answer = [this, i](Result<std::string> r) {
        if (!r || *r != fmt::format("\"{}\"", i)) rec_.note(fmt::format("out of order at {}", i));
      };
      order_.dispatch(std::move(c));
    }
  });
  release("0");
  ASSERT_TRUE(test::wait_until([&] { return order_.settled(); }));
  auto e = rec_.entries();
  EXPECT_EQ(std::count_if(e.begin(), e.end(), [](const std::string& x) { return x.starts_with("out of order"); }), 0);
  EXPECT_EQ(std::count_if(e.begin(), e.end(), [](const std::string& x) { return x.ends_with(" window"); }), queued);
}

TEST_F(Order, TheRoadOutRefusesLaterCallsAndNamesTheUnanswered) {
  hold("1");
  send("slow", "1");
  send("quick", "2");
  send("later", "3");
  EXPECT_FALSE(order_.settled());
  order_.stop_accepting();
  send("quick", "4");
  send("later", "5");
  EXPECT_TRUE(saw("refused 4: The program is quitting: quick was not run"));
  EXPECT_TRUE(saw("refused 5: The program is quitting: later was not run"));
  // An async change waits its turn as a sync one does, and is waited for.
  EXPECT_EQ(order_.unanswered(), (std::vector<std::string>{"slow", "quick", "later"}));

  release("1");
  ASSERT_TRUE(test::wait_until([&] { return order_.settled(); }));
  EXPECT_TRUE(order_.unanswered().empty());
  ASSERT_TRUE(test::wait_until([&] { return saw("answer 3"); }));
  EXPECT_TRUE(saw("answer 1") && saw("answer 2"));
}

// Once the road out's bound has passed, what it names never starts, a
// change that never ran keeps what it was given, and later calls are
// refused, a call the page had sent before the quit included; until then
// such a call is still taken.
TEST_F(Order, PastTheRoadOutsBoundWhatIsNamedNeverStarts) {
  std::vector<std::string> kept;
  std::mutex kept_mutex;
  table_.sync_off_window("save", {"n"}, [this](std::string n) { return step(n); })
      .changes(Store::UserFiles)
      .keeps_if_unrun([&](const CallArgs& args) {
        std::lock_guard lock(kept_mutex);
        kept.push_back(std::string(**args.raw("n")));
      });
  hold("1");
  send("change_config", "1");
  send("change_config", "2");  // waits for "1"
  send("save", "3");           // shares nothing: runs
  send("save", "4");
  ASSERT_TRUE(test::wait_until([&] { return saw("start 1 pool") && saw("answer 3") && saw("answer 4"); }));
  hold("5");
  send("save", "5");
  send("save", "6");  // waits for "5"
  ASSERT_TRUE(test::wait_until([&] { return saw("start 5 pool"); }));
  order_.stop_accepting();

  IpcCall sent_before = call("save", R"({"n":"7"})");
  sent_before.sent_before_quit = true;
  sent_before.answer = [this](Result<std::string> r) { rec_.note(r ? "answer 7" : "refused 7: " + r.error()); };
  window_.run([&] { EXPECT_TRUE(order_.dispatch(std::move(sent_before))); });
  EXPECT_FALSE(saw("refused 7: The program is quitting: save was not run"));

  EXPECT_EQ(order_.abandon(), (std::vector<std::string>{"change_config", "change_config", "save", "save", "save"}));
  {
    std::lock_guard lock(kept_mutex);
    EXPECT_EQ(kept, (std::vector<std::string>{"\"6\"", "\"7\""})) << "only what never ran keeps its arguments";
  }
  IpcCall after = call("save", R"({"n":"8"})");
  after.sent_before_quit = true;
  after.answer = [this](Result<std::string> r) { rec_.note(r ? "answer 8" : "refused 8: " + r.error()); };
  window_.run([&] { EXPECT_TRUE(order_.dispatch(std::move(after))); });
  EXPECT_TRUE(saw("refused 8: The program is quitting: save was not run"));

  // The bodies running end; nothing behind them starts.
  release("1");
  release("5");
  ASSERT_TRUE(test::wait_until([&] { return saw("answer 1") && saw("answer 5"); }));
  pool_.join();
  for (const char* n : {"2", "6", "7"}) EXPECT_FALSE(saw(std::string("start ") + n + " pool")) << n;
}

// The road out waits for an async change as for a sync one, until it
// answers; an async read it does not wait for.
TEST_F(Order, TheRoadOutWaitsForAnAsyncChangeUntilItAnswers) {
  hold("1");
  hold("2");
  send("later_change_config", "1");
  send("later_read_chat", "2");
  ASSERT_TRUE(test::wait_until([&] { return saw("start 1 pool") && saw("start 2 pool"); }));
  order_.stop_accepting();
  EXPECT_FALSE(order_.settled());
  EXPECT_EQ(order_.unanswered(), std::vector<std::string>{"later_change_config"});
  release("1");
  ASSERT_TRUE(test::wait_until([&] { return saw("answer 1"); }));
  EXPECT_TRUE(test::wait_until([&] { return order_.settled(); }));
  release("2");
}

// A reply let go at the road out ends the child it waits for at once, so
// the change queued behind what it still changes runs now.
TEST_F(Order, TheRoadOutEndsTheChildOfAReplyItLetsGo) {
  std::shared_ptr<process::Child> held_child;
  std::atomic<pid_t> child_pid{0};  // set once held_child is
  table_.sync_off_window("reply_with_child", {}, [&]() -> Result<std::string> {
          auto child = process::spawn({.program = "sleep", .args = {"60"}});
          if (!child) return fail(child.error());
          held_child = *child;
          child_pid = (*child)->pid();
          call_stop::Lent lent(*child);
          (void)(*child)->wait();
          return std::string("ended");
        })
      .reads(Store::Config)
      .changes(Store::Chat)
      .ends_at_quit();
  IpcCall reply = call("reply_with_child");
  reply.answer = [this](Result<std::string>) { rec_.note("reply answered"); };
  window_.run([&] { EXPECT_TRUE(order_.dispatch(std::move(reply))); });
  send("change_chat", "2");
  // However the test ends, the pool's join does not wait out the child
  // (through its pidfd: once reaped, it is not signalled).
  const auto end_child = [&](void*) {
    if (child_pid != 0) (void)held_child->kill();
  };
  const std::unique_ptr<void, decltype(end_child)> ending(&held_child, end_child);
  ASSERT_TRUE(test::wait_until([&] { return child_pid != 0; }));
  const auto asked = std::chrono::steady_clock::now();
  order_.stop_accepting();
  ASSERT_TRUE(test::wait_until([&] { return saw("answer 2"); }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << "the change waited for the reply's child";
  EXPECT_TRUE(saw("reply answered"));
  EXPECT_TRUE(order_.settled());
}

// A few threads that run what is posted, in turn.
class FixedPool : public TaskPool {
 public:
  explicit FixedPool(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~FixedPool() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    changed_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// A random mix of reads and changes of three stores, quick and slow, sent from
// the window's thread faster than they run: a change never runs beside another
// call of its store, reads of one store do run side by side, and every call is
// answered.
TEST(OrderUnderLoad, AChangeNeverRunsBesideAnotherCallOfItsStore) {
  constexpr int kStores = 3, kCalls = 20'000;
  const Store stores[kStores] = {Store::Config, Store::Chat, Store::UserFiles};
  std::atomic<int> readers[kStores]{}, writers[kStores]{};
  std::atomic<int> overlaps{0}, most_readers{0}, answered{0};
  auto body = [&](int s, bool change) {
    return [&, s, change] {
      if (change) {
        if (writers[s]++ || readers[s]) ++overlaps;
      } else {
        const int now = ++readers[s];
        if (writers[s]) ++overlaps;
        for (int m = most_readers; now > m && !most_readers.compare_exchange_weak(m, now);) {
        }
      }
      std::this_thread::yield();
      --(change ? writers[s] : readers[s]);
      return 1;
    };
  };
  CommandTable table;
  for (int s = 0; s < kStores; ++s) {
    const std::string n = std::to_string(s);
    table.sync("read_here_" + n, {}, body(s, false)).reads(stores[s]);
    table.sync_off_window("read_" + n, {}, body(s, false)).reads(stores[s]);
    table.sync("change_here_" + n, {}, body(s, true)).changes(stores[s]);
    table.sync_off_window("change_" + n, {}, body(s, true)).changes(stores[s]);
  }
  table.sync_off_window("everything", {}, [&] {
    for (int s = 0; s < kStores; ++s)
      if (writers[s]++ || readers[s]) ++overlaps;
    std::this_thread::yield();
    for (int s = 0; s < kStores; ++s) --writers[s];
    return 1;
  });
  std::vector<std::string> names;
  for (const auto& [name, command] : table.all()) names.push_back(name);

  test::FakeApp app;
  WindowThread window;
  FixedPool pool(6);
  dispatch::Dispatcher order(table, app,
                        {.pool = &pool,
                         .to_window_thread = [&](std::function<void()> fn) { window.post(std::move(fn)); },
                         .on_window_thread = [&] { return window.current(); }});
  std::mt19937 random(7);
  window.run([&] {
    for (int i = 0; i < kCalls; ++i) {
      IpcCall c;
      c.command = names[random() % names.size()];
      c.answer = [&](Result<std::string>) { ++answered; };
      order.dispatch(std::move(c));
    }
  });
  ASSERT_TRUE(test::wait_until([&] { return answered == kCalls; }, 120s)) << answered << " answered";
  EXPECT_TRUE(order.settled());
  EXPECT_EQ(overlaps, 0);
  EXPECT_GT(most_readers, 1) << "reads of one store never ran side by side";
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
    dispatch::Dispatcher d(table_, app_);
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

// The hand-off of the sign-up page waits for a browser for minutes, and
// open_url for the opener to exit: neither holds the window's thread; the
// quick ones answer there.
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
      {"open_url", {{"url", "https://example.test/"}}, false},
      {"get_home_dir", Json::object(), true},
      {"runtime_mode_status", Json::object(), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::answered_on_the_calling_thread(table_, app_, c.command, c.payload), c.on_the_calling_thread)
        << c.command;
}

// Bodies that were seen holding the window: a Node child for a whole chat
// reply, keyring saves of seconds in a full keyring, the PIN hash, listings
// of any size. None of them runs on the window's thread.
TEST_F(ShellCommands, BodiesThatWaitNeverRunOnTheWindowsThread) {
  for (const char* command :
       {"list_projects", "send_message", "append_chat_message", "get_history", "get_mcp_status", "save_trade_key",
        "save_team_refresh_token", "tunnel_save_named_token", "save_refresh_token", "save_provider_key",
        "get_provider_key", "verify_pin", "set_pin", "fs_list_dir", "fs_read_text_file", "fs_write_text_file",
        "save_config", "set_active_business", "save_bb_state"})
    EXPECT_FALSE(test::answered_on_the_calling_thread(table_, app_, command)) << command;
}

TEST_F(ShellCommands, HomeDirAndRuntimeModeStatus) {
  EXPECT_EQ(run("get_home_dir"), "ok " + json::dump(Json(std::getenv("HOME"))));
  EXPECT_EQ(run("runtime_mode_status", "{}"),
            R"(ok {"accountScoped":false,"businessTaskTransferVersion":1,"clientOnly":false,"localWorkersAllowed":true})");
}

}  // namespace
}  // namespace korv
