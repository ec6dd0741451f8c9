#include <mutex>

#include "app/command_table.hpp"
#include "app/exit_cleanup.hpp"
#include "app/support_device.hpp"
#include "chat/agent_process.hpp"
#include "chat/agent_stream.hpp"
#include "chat/agent_turns.hpp"
#include "chat/chat_sessions.hpp"
#include "chat/conversations.hpp"
#include "chat/skills.hpp"
#include "chat/support_desk.hpp"

namespace korv::chat {

void register_commands(CommandTable& t) {
  // Every Node child is given the provider keys from the settings and the
  // secret store, in its environment.
  t.sync_off_window("list_projects", {}, &list_projects).reads(Store::Chat | Store::Config | Store::Secrets);
  t.sync_off_window("create_project", {"name"}, &create_project);
  t.sync_off_window("list_topics", {"projectId"}, &list_topics);
  t.sync_off_window("create_topic", {"projectId", "name"}, &create_topic);
  t.sync_off_window("delete_topic", {"projectId", "topicId"}, &delete_topic);
  t.async("ensure_default_topics", {"projectId", "defaultsJson"}, &ensure_default_topics);
  // A reply's Node child reads the configuration, the business and its keys,
  // and writes the session; at a quit nobody waits for its answer.
  t.sync_off_window("send_message", {"projectId", "topicId", "message"}, &send_message)
      .reads(Store::Config | Store::Businesses | Store::BusinessFiles | Store::Secrets | Store::Skills | Store::Agents)
      .changes(Store::Chat)
      .ends_at_quit();
  t.sync_off_window("append_chat_message", {"projectId", "topicId", "role", "content"}, &append_chat_message);
  t.async("send_agent_message", {"projectId", "topicId", "message", "workingDirectory"}, &send_agent_message);
  t.async("news_scan_agent_message",
          {"projectId", "topicId", "message", "workingDirectory", "modelOverride", "providerOverride"},
          &news_scan_agent_message);
  t.async("send_agent_message_stream",
          {"projectId", "topicId", "message", "workingDirectory", "modelOverride", "providerOverride"},
          &send_agent_message_stream);
  t.sync_off_window("stop_agent", {}, &stop_agent);
  t.sync_off_window("interrupt_agent", {"intent", "message"}, &interrupt_agent);
  t.sync_off_window("get_history", {"projectId", "topicId"}, &get_history);
  t.sync_off_window("clear_chat_history", {"projectId", "topicId"}, &clear_chat_history);
  t.sync_off_window("list_skills", {"workspaceDir"}, &list_skills);
  t.sync_off_window("get_skill", {"name", "workspaceDir"}, &get_skill);
  t.sync_off_window("save_skill", {"name", "content"}, &save_skill);
  t.sync_off_window("delete_skill", {"name"}, &delete_skill);
  t.sync_off_window("skill_rag_init", {"workspaceDir"}, &skill_rag_init);
  t.sync_off_window("skill_rag_query", {"userMessage", "workspaceDir"}, &skill_rag_query);
  t.sync_off_window("list_sessions", {}, &list_sessions);
  t.sync_off_window("read_session", {"projectId", "topicId", "sessionId"}, &read_session);
  t.async("support_desk_feedback", {"feedbackJson"}, &support_desk::support_desk_feedback);
  t.async("support_desk_insights", {}, &support_desk::support_desk_insights);
  t.sync("support_desk_voice_active", {"sessionId", "active"}, &support_desk::support_desk_voice_active);
  t.async("support_desk_transcribe", {"pcmBase64"}, &support_desk::support_desk_transcribe);
  t.async("support_desk_speech", {"text"}, &support_desk::support_desk_speech);
  t.async("support_desk_ask", {"questionJson"}, &support_desk::support_desk_ask);
  t.async("support_desk_history", {}, &support_desk::support_desk_history);
  t.sync("support_device_info", {}, &support_device::support_device_info);

  // The table may be built more than once (tests); the stop step is added once.
  static std::once_flag stop_hook;
  std::call_once(stop_hook, [] {
    exit_cleanup::add_stop_hook(exit_cleanup::StopStep::Agent, &agent_process::kill_all_for_exit);
  });
}

}  // namespace korv::chat
