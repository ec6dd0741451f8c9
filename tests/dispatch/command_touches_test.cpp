// What the commands of the shell's own stores name, against the doors their
// bodies pass: each real registration is enough for its body, and each store's
// door is reached, so a registration that leaves the store out fails naming it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/store_door.hpp"
#include "data/write_lock.hpp"
#include "dispatch/all_commands.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "node/node_touches.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "support/app_test_home.hpp"
#include "support/fake_app.hpp"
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
  std::set<std::string> unnamed, open_ended, reading_that_changes;
  for (const auto& [name, command] : t.all()) {
    if (!command.touches.named) unnamed.insert(name);
    if (command.touches.named && command.touches.changes == node::kOpenEndedChanges) {
      open_ended.insert(name);
      EXPECT_EQ(command.touches.reads, StoreSet::all()) << name;
    }
    const bool reading = name.starts_with("get_") || name.starts_with("list_") || name.starts_with("read_") ||
                         name.starts_with("load_") || name.ends_with("_status") || name.ends_with("_list");
    if (reading && command.touches.named && !command.touches.changes.empty()) reading_that_changes.insert(name);
  }
  // A migration of every document, the support desk's voice.
  EXPECT_EQ(unnamed, (std::set<std::string>{"migrate_to_businesses", "support_desk_speech", "support_desk_transcribe",
                                            "support_desk_voice_active"}));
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

// What each command that starts a Node child holds: its environment only to
// start, and while the child runs what its method keeps and reads by itself
// (the session of a reply, skills and the folder given, an agent's records),
// or, for open-ended work, everything it may change.
TEST(CommandTouchesNames, EachNodeCommandHoldsWhatItsChildTouchesAndItsEnvironmentOnlyToStart) {
  const CommandTable t = build_command_table();
  constexpr StoreSet kEnv = node::kChildEnvironmentReads, kAll = StoreSet::all(), kNone{};
  constexpr StoreSet kOpen = node::kOpenEndedChanges;
  struct Row {
    const char* command;
    StoreSet start;  // read only to start
    StoreSet reads;  // besides `start`, until it answers
    StoreSet changes;
  };
  const Row rows[] = {
      // Projects, topics, messages and a plain reply.
      {"list_projects", kEnv, Store::Chat, kNone},
      {"list_topics", kEnv, Store::Chat, kNone},
      {"get_history", kEnv, Store::Chat, kNone},
      {"create_project", kEnv, Store::Chat, Store::Chat},
      {"create_topic", kEnv, Store::Chat, Store::Chat},
      {"delete_topic", kEnv, Store::Chat, Store::Chat},
      {"ensure_default_topics", kEnv, Store::Chat, Store::Chat},
      {"send_message", kEnv, Store::Chat, Store::Chat},
      {"append_chat_message", kEnv, Store::Chat, Store::Chat | Store::Bridge},
      // Skills, through the Node program, with the workspace folder given.
      {"list_skills", kEnv, Store::Skills | Store::UserFiles, kNone},
      {"get_skill", kEnv, Store::Skills | Store::UserFiles, kNone},
      {"skill_rag_query", kEnv, Store::Skills | Store::UserFiles, kNone},
      {"skill_rag_init", kEnv, Store::Skills | Store::UserFiles, Store::Skills | Store::UserFiles},
      {"support_desk_history", kEnv, Store::Records, kNone},
      {"support_desk_ask", kEnv, Store::Records, Store::Records},
      // Ours alone, with no Node child.
      {"save_skill", kNone, kNone, Store::Skills},
      {"list_sessions", kNone, Store::Chat, kNone},
      {"clear_chat_history", kNone, kNone, Store::Chat},
      {"stop_agent", kNone, kNone, kNone},
      // Agents, jobs, Auto Ops, settings kept by the Node program.
      {"agent_list", kEnv, Store::Agents, kNone},
      {"agent_create", kEnv, Store::Agents, Store::Agents},
      {"agents_write_local", kEnv, Store::Agents, Store::Agents | Store::BusinessFiles},
      {"reference_files_read", kEnv, Store::Agents, kNone},
      {"get_scheduled_jobs", kEnv, Store::Schedules, kNone},
      {"create_scheduled_job", kEnv, Store::Schedules, Store::Schedules},
      {"continuous_ops_snapshot", kEnv, Store::Schedules | Store::Records, kNone},
      {"continuous_ops_create_objective", kEnv, Store::Schedules | Store::Records, Store::Schedules | Store::Records},
      {"settings_kv_get", kEnv, Store::BusinessFiles, kNone},
      {"settings_kv_set", kEnv, Store::BusinessFiles, Store::BusinessFiles},
      // The logs, the audit log and the memory index; the user's MCP servers.
      {"read_log_file", kEnv, Store::DataFolder, kNone},
      {"audit_clear", kEnv, Store::DataFolder, Store::DataFolder},
      {"get_memory_health", kEnv, Store::DataFolder | Store::Chat, kNone},
      {"get_mcp_status", kEnv, kAll, kNone},
      {"reload_mcp", kEnv, kAll, Store::DataFolder},
      // A sign-in asks the credential service; what it gives back is stored.
      {"oauth_connect_provider", kEnv, Store::Team, Store::Config | Store::Secrets},
      // Forwarded records (one row of each kind) and the bridge's Node calls.
      {"acc_coa_list", kEnv, Store::Team | Store::Records, kNone},
      {"acc_coa_create", kEnv, Store::Team, Store::Records},
      {"tool_call_proxy", kEnv, kAll, kOpen},
      {"home_health_list", kEnv, Store::Team | Store::Records, kNone},
      // The bridge is read while it runs too, so not only to start.
      {"bridge_status", kEnv.without(Store::Bridge), Store::Team | Store::Bridge, kNone},
      {"team_store_get", kEnv, Store::Team, kNone},
      {"team_store_switch", kEnv, Store::Team, Store::Team | Store::Secrets},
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
      {"speak_greeting", kNone, kEnv, Store::Voice | Store::Chat},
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
    if (row != long_work.end()) EXPECT_EQ(command.target_keys, row->second);
  }
  for (const char* name : {"tunnel_start", "tunnel_stop", "tunnel_status"}) {
    const Command* command = t.find(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->turn_group, std::optional<std::string>("tunnel")) << name;
  }
}

}  // namespace
}  // namespace korv
