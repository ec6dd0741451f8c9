#include <mutex>

#include "chat/agent_process.hpp"
#include "chat/agent_stream.hpp"
#include "chat/agent_turns.hpp"
#include "chat/chat_sessions.hpp"
#include "chat/conversations.hpp"
#include "chat/skills.hpp"
#include "chat/support_desk.hpp"
#include "chat/support_device.hpp"
#include "crash/exit_cleanup.hpp"
#include "dispatch/command_table.hpp"
#include "node/node_touches.hpp"

namespace korv::chat {

void register_commands(CommandTable& t) {
  // Projects, topics and their messages are kept by the Node program: a
  // child reads its environment to start, then its session while it runs.
  {
    auto kept = node::kept_by_node(t, Store::Chat, Store::Chat);
    t.sync_off_window("list_projects", {}, &list_projects).changes({});
    t.sync_off_window("create_project", {"name"}, &create_project);
    t.sync_off_window("list_topics", {"projectId"}, &list_topics).changes({});
    t.sync_off_window("create_topic", {"projectId", "name"}, &create_topic);
    t.sync_off_window("delete_topic", {"projectId", "topicId"}, &delete_topic);
    t.async("ensure_default_topics", {"projectId", "defaultsJson"}, &ensure_default_topics);
    // A plain reply reads and extends its topic's session: long work, in
    // turn with the other turns of its topic. What its child asks the
    // credential service is answered as the stores are when it asks.
    t.sync_off_window("send_message", {"projectId", "topicId", "message"}, &send_message)
        .reads(Store::Chat)
        .long_work({"projectId", "topicId"});
    // The bridge is told of the message stored.
    t.sync_off_window("append_chat_message", {"projectId", "topicId", "role", "content"}, &append_chat_message)
        .changes(Store::Chat | Store::Bridge);
    t.sync_off_window("get_history", {"projectId", "topicId"}, &get_history).changes({});
    // Skills: the Node program reads the skills folder and the workspace
    // folder given (no user file when none is); it makes a workspace's skill
    // index there.
    t.sync_off_window("list_skills", {"workspaceDir"}, &list_skills)
        .reads(Store::Skills | Store::UserFiles | node::kCredentialServiceReads)
        .places({optional_place("workspaceDir")})
        .changes({});
    t.sync_off_window("get_skill", {"name", "workspaceDir"}, &get_skill)
        .reads(Store::Skills | Store::UserFiles | node::kCredentialServiceReads)
        .places({optional_place("workspaceDir")})
        .changes({});
    t.sync_off_window("skill_rag_init", {"workspaceDir"}, &skill_rag_init)
        .reads(Store::Skills | Store::UserFiles | node::kCredentialServiceReads)
        .places({optional_place("workspaceDir")})
        .changes(Store::Skills | Store::UserFiles);
    t.sync_off_window("skill_rag_query", {"userMessage", "workspaceDir"}, &skill_rag_query)
        .reads(Store::Skills | Store::UserFiles | node::kCredentialServiceReads)
        .places({optional_place("workspaceDir")})
        .changes({});
    // The support desk's records are the Node program's.
    t.async("support_desk_ask", {"questionJson"}, &support_desk::support_desk_ask)
        .reads(Store::Records | node::kCredentialServiceReads)
        .changes(Store::Records);
  }
  // Their children get no environment of ours (no keys, no credential
  // service): the records alone.
  t.async("support_desk_feedback", {"feedbackJson"}, &support_desk::support_desk_feedback)
      .reads(Store::Records)
      .changes(Store::Records);
  t.async("support_desk_insights", {}, &support_desk::support_desk_insights).reads(Store::Records);
  t.async("support_desk_history", {}, &support_desk::support_desk_history).reads(Store::Records);
  // The running agent, under its own lock: they reach the streamed turn
  // under way, so they wait for nothing.
  t.sync_off_window("stop_agent", {}, &stop_agent).touches_nothing();
  t.sync_off_window("interrupt_agent", {"intent", "message"}, &interrupt_agent).touches_nothing();
  // Ours, with no Node child: the stored session files, the skill files.
  t.sync_off_window("clear_chat_history", {"projectId", "topicId"}, &clear_chat_history).changes(Store::Chat);
  t.sync_off_window("list_sessions", {}, &list_sessions).reads(Store::Chat);
  t.sync_off_window("read_session", {"projectId", "topicId", "sessionId"}, &read_session).reads(Store::Chat);
  t.sync_off_window("save_skill", {"name", "content"}, &save_skill).changes(Store::Skills);
  t.sync_off_window("delete_skill", {"name"}, &delete_skill).changes(Store::Skills);
  // An agent works in the folder it is given, with every tool it has: it may
  // read anything and change anything but what only our own bodies write.
  // Its environment is read to start; a turn is long work, in turn with the
  // other turns of its topic.
  for (auto command : {
           t.async("send_agent_message", {"projectId", "topicId", "message", "workingDirectory"}, &send_agent_message),
           t.async("news_scan_agent_message",
                   {"projectId", "topicId", "message", "workingDirectory", "modelOverride", "providerOverride"},
                   &news_scan_agent_message),
           t.async("send_agent_message_stream",
                   {"projectId", "topicId", "message", "workingDirectory", "modelOverride", "providerOverride"},
                   &send_agent_message_stream),
       })
    node::open_ended(command).long_work({"projectId", "topicId"});
  // The support voice lease lives in memory under its own lock, read by the
  // voice listener on its own threads: nothing to wait for.
  t.sync("support_desk_voice_active", {"sessionId", "active"}, &support_desk::support_desk_voice_active)
      .touches_nothing();
  // The on-device speech model, fetched on first use; the recognizer takes
  // one transcription at a time under its own lock. Long work once the model
  // is in place.
  t.async("support_desk_transcribe", {"pcmBase64"}, &support_desk::support_desk_transcribe)
      .reads(Store::Voice)
      .changes(Store::Voice)
      .long_work();
  // A speech child of its own with a fixed voice, into a file of its own in
  // the temporary folder: no setting, no store.
  t.async("support_desk_speech", {"text"}, &support_desk::support_desk_speech).touches_nothing().long_work();
  t.sync("support_device_info", {}, &support_device::support_device_info).touches_nothing();

  // The table may be built more than once (tests); the stop step is added once.
  static std::once_flag stop_hook;
  std::call_once(stop_hook, [] {
    exit_cleanup::add_stop_hook(exit_cleanup::StopStep::Agent, &agent_process::kill_all_for_exit);
  });
}

}  // namespace korv::chat
