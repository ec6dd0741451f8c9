// What the commands of the shell's own stores name, against the doors their
// bodies pass: each real registration is enough for its body, and each store's
// door is reached, so a registration that leaves the store out fails naming it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "chat/support_voice.hpp"
#include "core/store_door.hpp"
#include "data/write_lock.hpp"
#include "dispatch/all_commands.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "node/node_touches.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "support/app_test_home.hpp"
#include "support/fake_app.hpp"
#include "support/fake_node.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace korv {
namespace dispatch { void register_commands(CommandTable&); }
namespace data { void register_commands(CommandTable&); }
namespace file_browser { void register_commands(CommandTable&); }
namespace chat { void register_commands(CommandTable&); }
namespace agents { void register_commands(CommandTable&); }
namespace credentials { void register_commands(CommandTable&); }
namespace node { void register_commands(CommandTable&); }
namespace heartbeat { void register_commands(CommandTable&); }
namespace scheduling { void register_commands(CommandTable&); }
namespace continuous_ops { void register_commands(CommandTable&); }
namespace backup { void register_commands(CommandTable&); }

namespace {

namespace fs = std::filesystem;

class CommandTouches : public test::FreshHome {
 protected:
  // Runs the body of `command` on this thread, under the command's names as
  // the dispatcher runs it (no pool: a death test's child has no threads),
  // and returns its answer (an error's text too).
  std::string call(const Command& command, const Json& args) {
    IpcCall c;
    c.command = command.name;
    c.payload = args.dump();
    c.window = app_.window("main");
    store_door::CallScope scope(command.name, command.touches);
    CallArgs call_args(c, app_);
    auto r = json_of(command.run(call_args));
    return r ? *r : "err " + r.error();
  }

  secrets::ScopedSecretStore secrets_{std::make_shared<secrets::MemorySecretStore>()};
  test::FakeApp app_;
};

TEST_F(CommandTouches, EachStoresDoorIsReachedByItsCommandsAndTheirNamesCoverIt) {
  const fs::path work = home() / "work";
  fs::create_directories(work / "into");
  const auto file = [&](const char* name) {
    test::write_file(work / name, "text");
    return (work / name).string();
  };
  enum Half { Read, Change };
  struct Row {
    const char* command;
    Json args;
    Store store;
    Half half;  // Read: the store left out of both halves; Change: only read
  };
  const Row rows[] = {
      {"list_businesses", Json::object(), Store::Businesses, Read},
      {"create_business", {{"name", "Harbour"}}, Store::Businesses, Change},
      {"get_bb_state", Json::object(), Store::Config, Read},  // the selected business
      {"get_bb_state", Json::object(), Store::BusinessFiles, Read},
      {"save_bb_state", {{"content", "x"}}, Store::BusinessFiles, Change},
      {"save_avatar_file", {{"name", "a.png"}, {"data", "data:image/png;base64,AAAA"}}, Store::BusinessFiles, Change},
      {"get_image_provider_settings", Json::object(), Store::Config, Read},
      {"get_provider_key", {{"provider", "openai"}}, Store::Secrets, Read},
      {"save_refresh_token", {{"token", "t"}}, Store::Secrets, Change},
      {"fs_read_text_file", {{"path", file("r.txt")}}, Store::UserFiles, Read},
      {"fs_write_text_file", {{"path", (work / "w.txt").string()}, {"content", "x"}}, Store::UserFiles, Change},
      {"fs_delete_item", {{"path", file("d.txt")}}, Store::UserFiles, Change},
      {"fs_copy_file", {{"srcPath", file("c.txt")}, {"destDir", (work / "into").string()}}, Store::UserFiles, Change},
      {"fs_create_folder", {{"parentPath", work.string()}, {"name", "made"}}, Store::UserFiles, Change},
      {"list_sessions", Json::object(), Store::Chat, Read},
      {"clear_chat_history", {{"projectId", "p"}, {"topicId", "t"}}, Store::Chat, Change},
      {"save_skill", {{"name", "s"}, {"content", "x"}}, Store::Skills, Change},
      {"sync_calendar_entries", {{"entries", Json::array()}}, Store::Schedules, Change},
      {"read_preset_personality", {{"name", "x"}}, Store::DataFolder, Read},
      {"ensure_presets_folder", Json::object(), Store::DataFolder, Change},
      {"get_crash_log", Json::object(), Store::DataFolder, Read},
      {"clear_crash_log", Json::object(), Store::DataFolder, Change},
  };
  const CommandTable real = build_command_table();
  store_door::set_checking_for_tests(true);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + std::string(store_name(row.store)));
    const Command* command = real.find(row.command);
    ASSERT_NE(command, nullptr);
    ASSERT_TRUE(command->touches.named);
    // The registration as it is: the body answers.
    EXPECT_FALSE(call(*command, row.args).empty());

    Command stripped = *command;
    stripped.touches.changes = stripped.touches.changes.without(row.store);
    if (row.half == Read) stripped.touches.reads = stripped.touches.reads.without(row.store);
    else stripped.touches.reads |= row.store;  // what changes it may read it
    EXPECT_DEATH(call(stripped, row.args),
                 fmt::format("\\[store door\\] {} {} {}, which its registration does not name", row.command,
                             row.half == Read ? "reads" : "changes", store_name(row.store)));
  }
  store_door::set_checking_for_tests(false);
}

// The settings read as get_config is registered, doors judged: with a secret
// still in config.json (written by hand since the start) and another in the
// store, the read answers both and writes neither the file nor the store.
TEST_F(CommandTouches, ReadingTheSettingsChangesNothing) {
  const CommandTable real = build_command_table();
  const Command* get_config = real.find("get_config");
  ASSERT_NE(get_config, nullptr);
  EXPECT_TRUE(get_config->touches.named);
  EXPECT_TRUE(get_config->touches.changes.empty()) << get_config->touches.changes.names();
  fs::create_directories(data_dir());
  const std::string content = R"({"aiName":"Ava","apiKey":"sk-by-hand"})";
  test::write_file(data_dir() / "config.json", content);
  ASSERT_TRUE(secrets::store().set("cdp_api_key_name", "cdp-stored"));
  store_door::set_checking_for_tests(true);
  EXPECT_EXIT(
      {
        const Json reply = Json::parse(call(*get_config, Json::object()));
        std::exit(reply["apiKey"] == "sk-by-hand" && reply["cdpApiKeyName"] == "cdp-stored" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  store_door::set_checking_for_tests(false);
  // And in this process, whose store a forked read could not change.
  EXPECT_NE(call(*get_config, Json::object()).find("sk-by-hand"), std::string::npos);
  EXPECT_EQ(test::read_file(data_dir() / "config.json"), content);
  EXPECT_FALSE(fs::exists(data_dir() / "config.json.bak"));
  EXPECT_EQ(secrets::store().get("api_key"), Result<std::optional<std::string>>(std::nullopt));
}

// A save held by another writer's lock of its file holds back only the calls
// of the user's files: the PIN, the business list, the image settings and a
// business's documents answer while it waits, and a read of that file sent
// after it answers after it, with the new text.
TEST_F(CommandTouches, CallsThatShareNothingWithAHeldSaveAnswerWhileItWaits) {
  const fs::path work = home() / "work", file = work / "doc.txt";
  fs::create_directories(work);
  fs::create_directories(data_dir());
  test::write_file(file, "old");
  // A second name: the save writes the file in place, under its write lock.
  fs::create_hard_link(file, work / "doc-second-name.txt");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  std::optional<data::WriteLock> held(*data::lock_write_in_place(st, "doc.txt"));

  std::mutex m;
  std::map<std::string, std::string> answers;
  const CommandTable table = build_command_table();
  dispatch::Dispatcher d(table, app_);
  const auto send = [&](const std::string& label, const std::string& command, Json args) {
    IpcCall c;
    c.command = command;
    c.payload = args.dump();
    c.window = app_.window("main");
    c.answer = [&, label](Result<std::string> r) {
      std::lock_guard lock(m);
      answers[label] = r ? *r : "err " + r.error();
    };
    ASSERT_TRUE(d.dispatch(std::move(c)));
  };
  const auto answered = [&](const std::string& label) {
    std::lock_guard lock(m);
    return answers.contains(label);
  };
  send("save", "fs_write_text_file", {{"path", file.string()}, {"content", "new"}});
  send("read", "fs_read_text_file", {{"path", file.string()}});
  const std::vector<std::pair<std::string, Json>> beside = {
      {"has_pin", Json::object()},
      {"list_businesses", Json::object()},
      {"get_image_provider_settings", Json::object()},
      {"save_bb_state", {{"content", "board"}}},
      {"get_bb_state", Json::object()},
  };
  for (const auto& [command, args] : beside) send(command, command, args);
  for (const auto& [command, args] : beside) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(test::wait_until([&] { return answered(command); }, std::chrono::seconds(8)));
  }
  EXPECT_FALSE(answered("save"));
  EXPECT_FALSE(answered("read")) << "a read of the file ran beside its save";
  held.reset();
  ASSERT_TRUE(test::wait_until([&] { return answered("save") && answered("read"); }));
  std::lock_guard lock(m);
  EXPECT_EQ(answers["save"], "null");
  EXPECT_EQ(answers["read"], "\"new\"");
  EXPECT_EQ(answers["get_bb_state"], "\"board\"") << "the board was read before its save";
}

// A gate a held body waits at until the test lets it go.
class HoldGate {
 public:
  void wait() {
    std::unique_lock lock(m_);
    ++waiting_;
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }
  bool waiting() {
    std::lock_guard lock(m_);
    return waiting_ > 0;
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// A body held where it waits on the outside world (its Node child, its speech
// child) holds back only what its line names: the calls beside it that share
// nothing with it answer while it is held, and those that do answer after it.
TEST_F(CommandTouches, AHeldBodyHoldsBackOnlyWhatItsLineNames) {
  const fs::path mine = home() / "workspace", other = home() / "elsewhere";
  fs::create_directories(mine);
  fs::create_directories(other);
  const auto save_in = [](const fs::path& folder) {
    return Json{{"path", (folder / "note.txt").string()}, {"content", "x"}};
  };
  using Calls = std::vector<std::pair<std::string, Json>>;
  struct Row {
    const char* command;
    Json args;
    const char* held;  // the Node method held, or "speech"
    Calls beside;      // answer while it is held
    Calls behind;      // answer after it
  };
  const Row rows[] = {
      // The Node program's business records, not the program's list.
      {"crm_business_create", {{"data", {{"name", "Harbour"}}}}, "crm-business-create",
       {{"list_businesses", Json::object()}, {"create_business", {{"name", "Quay"}}}, {"get_config", Json::object()}},
       {{"crm_businesses_list", Json::object()}}},
      // The Node program's team store, never the secret store.
      {"team_store_switch", {{"teamId", "team-b"}}, "team-store-switch",
       {{"get_provider_key", {{"provider", "openai"}}}, {"list_businesses", Json::object()}},
       {{"team_store_get", Json::object()}, {"save_provider_key", {{"provider", "openai"}, {"key", "sk-new"}}}}},
      // The bridge's pairing token, not the admin token a child carries.
      {"bridge_regenerate_token", Json::object(), "bridge-regenerate-token",
       {{"list_topics", {{"projectId", "p"}}}, {"get_config", Json::object()}},
       {{"bridge_status", Json::object()}}},
      // The skills folder and the folder given, not every user file.
      {"list_skills", {{"workspaceDir", mine.string()}}, "list-skills",
       {{"fs_write_text_file", save_in(other)}},
       {{"fs_write_text_file", save_in(mine)}, {"save_skill", {{"name", "s"}, {"content", "x"}}}}},
      {"skill_rag_init", Json::object(), "skill-rag-init", {{"fs_write_text_file", save_in(mine)}}, {}},
      // A speech child of its own: no setting, no store.
      {"support_desk_speech", {{"text", "Hello"}}, "speech",
       {{"get_config", Json::object()}, {"save_config", {{"config", {{"aiName", "Ava"}}}}},
        {"set_pin", {{"pin", "2468"}}}, {"fs_write_text_file", save_in(mine)}},
       {}},
  };
  const CommandTable table = build_command_table();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    test::write_file(data_dir() / "config.json", "{}");
    // Shared with the bodies and the answers, which may outlive a failed row.
    auto gate = std::make_shared<HoldGate>();
    test::FakeNode node([gate, held = std::string(row.held)](const test::NodeCall& call) -> Result<std::string> {
      if (!call.args.empty() && call.args.front() == held) gate->wait();
      return std::string(R"({"success":true,"data":[]})");
    });
    support_desk::set_support_voice({.support_desk_audio = [gate](std::string_view) -> Result<std::string> {
      gate->wait();
      return std::string(4096, 'a');
    }});

    struct Answers {
      std::mutex m;
      std::vector<std::string> order;  // labels, in the order answered
      std::map<std::string, std::string> by_label;
    };
    auto answers = std::make_shared<Answers>();
    dispatch::Dispatcher d(table, app_);
    const auto send = [&](const std::string& label, const std::string& command, const Json& args) {
      IpcCall c;
      c.command = command;
      c.payload = args.dump();
      c.window = app_.window("main");
      c.answer = [answers, label](Result<std::string> r) {
        std::lock_guard lock(answers->m);
        answers->order.push_back(label);
        answers->by_label[label] = r ? *r : "err " + r.error();
      };
      ASSERT_TRUE(d.dispatch(std::move(c)));
    };
    const auto answered = [&](const std::string& label) {
      std::lock_guard lock(answers->m);
      return answers->by_label.contains(label);
    };
    send("held", row.command, row.args);
    ASSERT_TRUE(test::wait_until([&] { return gate->waiting(); }));
    for (const auto& [command, args] : row.beside) send(command, command, args);
    for (const auto& [command, args] : row.behind) send("behind " + command, command, args);
    for (const auto& [command, args] : row.beside) {
      EXPECT_TRUE(test::wait_until([&] { return answered(command); }, std::chrono::seconds(8)))
          << command << " waited for " << row.command;
    }
    EXPECT_FALSE(answered("held"));
    gate->open();
    const std::size_t all = 1 + row.beside.size() + row.behind.size();
    EXPECT_TRUE(test::wait_until([&] {
      std::lock_guard lock(answers->m);
      return answers->by_label.size() == all;
    }));
    EXPECT_TRUE(test::wait_until([&] { return d.settled(); }));
    std::lock_guard lock(answers->m);
    const auto& order = answers->order;
    const auto held_at = std::find(order.begin(), order.end(), "held");
    for (const auto& [command, args] : row.behind) {
      const auto at = std::find(order.begin(), order.end(), "behind " + command);
      EXPECT_TRUE(at != order.end() && at > held_at) << command << " ran beside " << row.command;
    }
    for (const auto& [label, answer] : answers->by_label)
      EXPECT_FALSE(answer.starts_with("err ")) << label << ": " << answer;
  }
  support_desk::set_support_voice({});
}

// What each command of these folders names is a choice: a command that names
// nothing (and so waits for every call before it, and holds back every call
// after it) is one whose body may change anything; one sent on open-ended
// work through the Node program reads everything and changes all but what
// only our own bodies write.
TEST(CommandTouchesNames, EveryCommandNamesWhatItTouchesUnlessItMayChangeAnything) {
  CommandTable t;
  for (auto reg : {&dispatch::register_commands, &data::register_commands, &file_browser::register_commands,
                   &chat::register_commands, &agents::register_commands, &credentials::register_commands,
                   &node::register_commands, &heartbeat::register_commands, &scheduling::register_commands,
                   &continuous_ops::register_commands, &backup::register_commands})
    reg(t);
  std::set<std::string> unnamed, changing_everything, open_ended, reading_that_changes;
  for (const auto& [name, command] : t.all()) {
    if (!command.touches.named) unnamed.insert(name);
    if (command.touches.named && command.touches.changes == StoreSet::all()) changing_everything.insert(name);
    if (command.touches.named && command.touches.changes == node::kOpenEndedChanges) {
      open_ended.insert(name);
      EXPECT_EQ(command.touches.reads, StoreSet::all()) << name;
    }
    const bool reading = name.starts_with("get_") || name.starts_with("list_") || name.starts_with("read_") ||
                         name.starts_with("load_") || name.ends_with("_status") || name.ends_with("_list");
    if (reading && command.touches.named && !command.touches.changes.empty()) reading_that_changes.insert(name);
  }
  EXPECT_EQ(unnamed, std::set<std::string>{});
  // The whole data folder emptied or put back (a backup restored); the
  // signed-in account, which every call that reaches the Node program or the
  // Team workspace is checked against.
  EXPECT_EQ(changing_everything, (std::set<std::string>{"backup_restore", "dev_restore_config", "reset_app_data",
                                                        "workspace_customer_account_sync"}));
  // Agents at work, whole passes of due work, any Node method, the page's
  // first batch.
  EXPECT_EQ(open_ended, (std::set<std::string>{
                            "agent_dispatch", "agent_dispatch_structured", "agent_dispatch_structured_with_images",
                            "continuous_ops_run_now", "continuous_ops_supervisor_tick", "force_schedule_tick",
                            "heartbeat_trigger", "invoke_api", "news_scan_agent_message", "send_agent_message",
                            "send_agent_message_stream", "startup_init",
                        }));
  // A reading changes nothing: what a read once moved (the settings' secrets,
  // a business profile) moves at the start or at its save.
  EXPECT_TRUE(reading_that_changes.empty()) << *reading_that_changes.begin();
}

// Lines whose names were once wrong, each as its body and its child touch
// it: stores written literally, so a set of the Node code that grows or
// shrinks shows here.
TEST(CommandTouchesNames, LinesNameWhatTheirBodyAndTheirChildTouch) {
  const CommandTable t = build_command_table();
  // A child's environment: keys, settings, the selected business, the
  // wallets (the bridge's admin token is the run's constant).
  const StoreSet env = Store::Config | Store::Businesses | Store::Secrets | Store::Trading;
  // What the credential service answers a child while it runs: the secret
  // store is read for the whole run, so not only to start.
  const StoreSet asks = Store::Secrets | Store::Team;
  const StoreSet start = env.without(asks);
  constexpr StoreSet kNone{};
  struct Row {
    const char* command;
    StoreSet start;  // read only to start
    StoreSet reads;  // besides `start`, until it answers
    StoreSet changes;
  };
  const Row rows[] = {
      // The support desk's voice: a lease in memory, the speech model, a
      // speech child of its own.
      {"support_desk_voice_active", kNone, kNone, kNone},
      {"support_desk_transcribe", kNone, Store::Voice, Store::Voice},
      {"support_desk_speech", kNone, kNone, kNone},
      // Their children get none of our environment.
      {"support_desk_history", kNone, Store::Records, kNone},
      {"support_desk_feedback", kNone, Store::Records, Store::Records},
      {"support_desk_insights", kNone, Store::Records, kNone},
      {"support_desk_ask", start, Store::Records | asks, Store::Records},
      // Documents, agents and their histories copied into the first business.
      {"migrate_to_businesses", kNone, kNone, Store::Businesses | Store::BusinessFiles | Store::Agents},
      // The Node program's own business records.
      {"crm_businesses_list", start, Store::Records | asks, kNone},
      {"crm_business_create", start, asks, Store::Records},
      {"crm_business_rename", start, asks, Store::Records},
      {"crm_business_update", start, asks, Store::Records},
      {"crm_business_delete", start, asks, Store::Records},
      // The Node program's team store.
      {"team_store_get", start, asks, kNone},
      {"team_store_add", start, asks, Store::Team},
      {"team_store_remove", start, asks, Store::Team},
      {"team_store_switch", start, asks, Store::Team},
      // The pairing token is the bridge's; no child's start waits for it.
      {"bridge_regenerate_token", start, asks, Store::Bridge},
      {"list_topics", start, Store::Chat | asks, kNone},
      // Skills: the skills folder and the folder given (by place).
      {"list_skills", start, Store::Skills | Store::UserFiles | asks, kNone},
      {"get_skill", start, Store::Skills | Store::UserFiles | asks, kNone},
      {"skill_rag_query", start, Store::Skills | Store::UserFiles | asks, kNone},
      {"skill_rag_init", start, Store::Skills | Store::UserFiles | asks, Store::Skills | Store::UserFiles},
      // Short calls whose child may ask the credential service.
      {"crm_contacts_list", start, Store::Records | asks, kNone},
      // A reply is long work: its environment only to start, its session.
      {"send_message", env, Store::Chat, Store::Chat},
      {"get_memory_health", start, Store::DataFolder | Store::Chat | asks, kNone},
      {"refresh_memory_health", start, Store::Chat | asks, Store::DataFolder},
      {"read_log_file", start, Store::DataFolder | asks, kNone},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    const Command* command = t.find(row.command);
    ASSERT_NE(command, nullptr);
    EXPECT_TRUE(command->touches.named);
    EXPECT_EQ(command->touches.start_reads.names(), row.start.names());
    EXPECT_EQ(command->touches.reads.names(), (row.start | row.reads).names());
    EXPECT_EQ(command->touches.changes.names(), row.changes.names());
  }
  // The skills rows work where they are given a folder.
  for (const char* name : {"list_skills", "get_skill", "skill_rag_query", "skill_rag_init"}) {
    const Command* command = t.find(name);
    ASSERT_EQ(command->places.size(), 1u) << name;
    EXPECT_EQ(command->places.front().key, "workspaceDir") << name;
    EXPECT_TRUE(command->places.front().optional) << name;
  }
}

// Across the whole table: what no Node child writes (config, the business
// list, the secrets, the wallets) is changed only by lines whose own body
// writes it, and every short call whose child gets our environment, and with
// it the credential service's address, reads what the service answers until
// it answers.
TEST(CommandTouchesNames, NodeChildrenChangeNothingOnlyOurBodiesWriteAndReadWhatTheServiceAnswers) {
  const CommandTable t = build_command_table();
  // Their bodies store what the child gave back: a sign-in's credentials, a
  // verification's renewed ones.
  const std::set<std::string> stores_what_the_child_gave = {"oauth_connect_provider", "verify_chatgpt_model"};
  // Long work: a chat reply, an agent at work, any method the page names, the
  // page's first batch, a tool call, the user's MCP servers. Holding the secret store for a whole turn
  // would hold every key's save behind it; what such a child asks the
  // service, the service answers as the stores are when it asks.
  // The bridge server outlives its start: it asks as long as it runs. Their
  // child, started without our environment, cannot ask the service: a
  // sign-in, a verification.
  const std::set<std::string> not_asking = {
      "agent_dispatch", "agent_dispatch_structured", "agent_dispatch_structured_with_images", "get_mcp_status",
      "invoke_api", "news_scan_agent_message", "reload_mcp", "send_agent_message", "send_agent_message_stream",
      "startup_init", "tool_call_proxy", "send_message", "bridge_start", "oauth_connect_provider",
      "verify_chatgpt_model"};
  std::set<std::string> changing_ours, not_reading_service;
  for (const auto& [name, command] : t.all()) {
    // A child started with our environment.
    const bool child = !command.touches.start_reads.empty() &&
                       (command.touches.reads | node::kChildEnvironmentReads) == command.touches.reads;
    if (!child) continue;
    if (command.touches.changes.meets(node::kWrittenOnlyHere)) changing_ours.insert(name);
    const StoreSet run = command.touches.reads.without(command.touches.start_reads);
    if (!(run.has(Store::Secrets) && run.has(Store::Team))) not_reading_service.insert(name);
  }
  EXPECT_EQ(changing_ours, stores_what_the_child_gave);
  EXPECT_EQ(not_reading_service, not_asking);
}

// What each command that starts a Node child holds: its environment only to
// start, and while the child runs what its method keeps and reads by itself
// (the session of a reply, skills and the folder given, an agent's records),
// or, for open-ended work, everything it may change.
TEST(CommandTouchesNames, EachNodeCommandHoldsWhatItsChildTouchesAndItsEnvironmentOnlyToStart) {
  const CommandTable t = build_command_table();
  constexpr StoreSet kEnv = node::kChildEnvironmentReads, kAll = StoreSet::all(), kNone{};
  constexpr StoreSet kOpen = node::kOpenEndedChanges;
  // A short call's child may ask the credential service while it runs: the
  // secret store and the Team workspace are read until it answers.
  constexpr StoreSet kAsks = node::kCredentialServiceReads, kStart = kEnv.without(kAsks);
  struct Row {
    const char* command;
    StoreSet start;  // read only to start
    StoreSet reads;  // besides `start`, until it answers
    StoreSet changes;
  };
  const Row rows[] = {
      // Projects, topics, messages and a plain reply.
      {"list_projects", kStart, Store::Chat | kAsks, kNone},
      {"list_topics", kStart, Store::Chat | kAsks, kNone},
      {"get_history", kStart, Store::Chat | kAsks, kNone},
      {"create_project", kStart, Store::Chat | kAsks, Store::Chat},
      {"create_topic", kStart, Store::Chat | kAsks, Store::Chat},
      {"delete_topic", kStart, Store::Chat | kAsks, Store::Chat},
      {"ensure_default_topics", kStart, Store::Chat | kAsks, Store::Chat},
      {"send_message", kEnv, Store::Chat, Store::Chat},
      {"append_chat_message", kStart, Store::Chat | kAsks, Store::Chat | Store::Bridge},
      // Skills, through the Node program, with the workspace folder given.
      {"list_skills", kStart, Store::Skills | Store::UserFiles | kAsks, kNone},
      {"get_skill", kStart, Store::Skills | Store::UserFiles | kAsks, kNone},
      {"skill_rag_query", kStart, Store::Skills | Store::UserFiles | kAsks, kNone},
      {"skill_rag_init", kStart, Store::Skills | Store::UserFiles | kAsks, Store::Skills | Store::UserFiles},
      {"support_desk_history", kNone, Store::Records, kNone},
      {"support_desk_ask", kStart, Store::Records | kAsks, Store::Records},
      // Ours alone, with no Node child.
      {"save_skill", kNone, kNone, Store::Skills},
      {"list_sessions", kNone, Store::Chat, kNone},
      {"clear_chat_history", kNone, kNone, Store::Chat},
      {"stop_agent", kNone, kNone, kNone},
      // Agents, jobs, Auto Ops, settings kept by the Node program.
      {"agent_list", kStart, Store::Agents | kAsks, kNone},
      {"agent_create", kStart, Store::Agents | kAsks, Store::Agents},
      {"agents_write_local", kStart, Store::Agents | kAsks, Store::Agents | Store::BusinessFiles},
      {"reference_files_read", kStart, Store::Agents | kAsks, kNone},
      {"get_scheduled_jobs", kStart, Store::Schedules | kAsks, kNone},
      {"create_scheduled_job", kStart, Store::Schedules | kAsks, Store::Schedules},
      {"continuous_ops_snapshot", kStart, Store::Schedules | Store::Records | kAsks, kNone},
      {"continuous_ops_create_objective", kStart, Store::Schedules | Store::Records | kAsks,
       Store::Schedules | Store::Records},
      {"settings_kv_get", kStart, Store::BusinessFiles | kAsks, kNone},
      {"settings_kv_set", kStart, Store::BusinessFiles | kAsks, Store::BusinessFiles},
      // The logs, the audit log and the memory index; the user's MCP servers.
      {"read_log_file", kStart, Store::DataFolder | kAsks, kNone},
      {"audit_clear", kStart, Store::DataFolder | kAsks, Store::DataFolder},
      {"get_memory_health", kStart, Store::DataFolder | Store::Chat | kAsks, kNone},
      {"get_mcp_status", kEnv, kAll, kNone},
      {"reload_mcp", kEnv, kAll, Store::DataFolder},
      // A sign-in asks the credential service; what it gives back is stored.
      {"oauth_connect_provider", kEnv, Store::Team, Store::Config | Store::Secrets},
      // Forwarded records (one row of each kind) and the bridge's Node calls.
      {"acc_coa_list", kStart, Store::Team | Store::Records | kAsks, kNone},
      {"acc_coa_create", kStart, Store::Team | kAsks, Store::Records},
      {"tool_call_proxy", kEnv, kAll, kOpen},
      {"home_health_list", kStart, Store::Team | Store::Records | kAsks, kNone},
      // The bridge is read while it runs too, so not only to start.
      {"bridge_status", kStart, Store::Team | Store::Bridge | kAsks, kNone},
      {"team_store_get", kStart, Store::Team | kAsks, kNone},
      {"team_store_switch", kStart, Store::Team | kAsks, Store::Team},
      // Open-ended: any method, the page's first batch, agents at work.
      {"invoke_api", kEnv, kAll, kOpen},
      {"startup_init", kEnv, kAll, kOpen},
      {"send_agent_message", kEnv, kAll, kOpen},
      {"send_agent_message_stream", kEnv, kAll, kOpen},
      {"agent_dispatch", kEnv, kAll, kOpen},
      // Several children one after another: each reads its environment.
      {"heartbeat_trigger", kNone, kAll, kOpen},
      {"force_schedule_tick", kNone, kAll, kOpen},
      {"continuous_ops_run_now", kNone, kAll, kOpen},
      {"speak_greeting", kNone, kEnv | kAsks, Store::Voice | Store::Chat},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    const Command* command = t.find(row.command);
    ASSERT_NE(command, nullptr);
    EXPECT_TRUE(command->touches.named);
    EXPECT_EQ(command->touches.start_reads, row.start);
    EXPECT_EQ(command->touches.reads, row.start | row.reads);
    EXPECT_EQ(command->touches.changes, row.changes);
  }
  // Only a child's environment is read to start.
  for (const auto& [name, command] : t.all())
    EXPECT_TRUE(command.touches.start_reads.without(kEnv).empty()) << name;
}

// Long work, which waits on something outside the program for an open time,
// is marked so, with the keys of the target whose order it keeps; no other
// command is.
TEST(CommandTouchesNames, LongWorkIsMarkedWithTheTargetWhoseOrderItKeeps) {
  const CommandTable t = build_command_table();
  using Keys = std::vector<std::string>;
  const Keys topic = {"projectId", "topicId"};
  const std::map<std::string, Keys> long_work = {
      // A reply and an agent's turn, in turn with the other turns of the topic.
      {"send_message", topic},
      {"send_agent_message", topic},
      {"send_agent_message_stream", topic},
      {"news_scan_agent_message", topic},
      // Open-ended Node work: any method, the first batch, dispatch, MCP, a tool.
      {"invoke_api", {}},
      {"startup_init", {}},
      {"agent_dispatch", {}},
      {"agent_dispatch_structured", {}},
      {"agent_dispatch_structured_with_images", {}},
      {"get_mcp_status", {}},
      {"reload_mcp", {}},
      {"tool_call_proxy", {}},
      // A download (two of one model in turn), the engine's install.
      {"pull_ollama_model", {"modelId"}},
      {"install_ollama", {}},
      // A tunnel start (in turn with its stop and status), a sign-in.
      {"tunnel_start", {}},
      {"oauth_connect_provider", {}},
      // A preview and the spoken texts; the support desk's voice.
      {"preview_voice", {}},
      {"speak_greeting", {}},
      {"speak_guide", {}},
      {"support_desk_transcribe", {}},
      {"support_desk_speech", {}},
  };
  for (const auto& [name, command] : t.all()) {
    SCOPED_TRACE(name);
    const auto row = long_work.find(name);
    EXPECT_EQ(command.long_work, row != long_work.end());
    if (row != long_work.end()) {
      EXPECT_EQ(command.target_keys, row->second);
    }
  }
  for (const char* name : {"tunnel_start", "tunnel_stop", "tunnel_status"}) {
    const Command* command = t.find(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->turn_group, std::optional<std::string>("tunnel")) << name;
  }
}

}  // namespace
}  // namespace korv
