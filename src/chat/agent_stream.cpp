#include "chat/agent_stream.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <future>
#include <memory>

#include "core/utf8_text.hpp"
#include "chat/agent_process.hpp"
#include "chat/bridge_notices.hpp"
#include "core/exit_gate.hpp"
#include "core/process.hpp"
#include "core/call_stop.hpp"
#include "core/store_door.hpp"
#include "core/task_pool.hpp"
#include "credentials/customer_account_boundary.hpp"
#include "files/caller_item.hpp"
#include "core/unicode_space.hpp"
#include "node/api_response.hpp"
#include "node/node_args.hpp"
#include "node/node_environment.hpp"
#include "node/node_location.hpp"

namespace korv::chat {
namespace {

using ChildPtr = std::shared_ptr<process::Child>;

constexpr std::size_t kReadBuffer = 8 * 1024;

// A JSON string literal of the text.
std::string json_string(std::string_view text) { return json::write(std::string(text)); }

// The child's standard error, read to its end on a pool thread so that a
// chatty child never stalls on a full pipe while its output is still open.
// The text is empty when the bytes are not UTF-8; a read error keeps what
// was read before it.
std::shared_future<std::string> drain_stderr(process::UniqueFd fd) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto text = done->get_future().share();
  auto owned = std::make_shared<process::UniqueFd>(std::move(fd));
  task_pool().post([done, owned] {
    std::string bytes;
    if (*owned) {
      char buf[kReadBuffer];
      for (;;) {
        const ssize_t n = ::read(owned->get(), buf, sizeof buf);
        if (n > 0) bytes.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;
      }
    }
    owned->reset();
    done->set_value(utf8::is_valid_utf8(bytes) ? std::move(bytes) : std::string());
  });
  return text;
}

struct StreamResult {
  std::string reply_line;
  std::string stderr_text;
};

// Reads the child's standard output line by line, emitting progress as each
// line arrives; then takes standard error and reaps the child.
Result<StreamResult> read_stream(const ChildPtr& child, AppHandle& app, const std::string& topic_id) {
  auto err_text = drain_stderr(child->take_stderr());
  process::LineReader lines(child->take_stdout());
  StreamResult result;
  for (;;) {
    auto next = lines.next_line();
    if (!next || (*next && !utf8::is_valid_utf8(**next))) {
      const std::string why = next ? "stream did not contain valid UTF-8" : next.error();
      // The child is not waited for here; it leaves the exit list once it has
      // ended (its output pipe is closed now, so it cannot block on it).
      task_pool().post([child, err_text] {
        err_text.wait();
        (void)child->wait();
        agent_process::forget(child);
      });
      return fail("Read error: {}", why);
    }
    if (!*next) break;
    std::string_view line = **next;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto classified = classify_stream_line(line, topic_id);
    switch (classified.kind) {
      case StreamLine::Kind::Skip: break;
      case StreamLine::Kind::Event: app.emit(classified.event, std::move(classified.payload)); break;
      case StreamLine::Kind::Reply: result.reply_line.assign(line); break;
    }
  }
  result.stderr_text = err_text.get();
  if (auto waited = child->wait(); !waited) return fail("Process wait error: {}", waited.error());
  return result;
}

}  // namespace

StreamLine classify_stream_line(std::string_view line, std::string_view topic_id) {
  if (line.empty()) return {};
  auto value = json::parse(line, json::ReadOptions{.positions = false});
  if (!value || !value->is_object()) return {StreamLine::Kind::Reply, {}, {}};
  auto type = value->find("type");
  if (type == value->end() || !type->is_string()) return {StreamLine::Kind::Reply, {}, {}};
  const auto& kind = type->get_ref<const std::string&>();
  const std::string topic = json_string(topic_id);
  if (kind == "token") {
    auto content = value->find("content");
    if (content == value->end() || !content->is_string()) return {};
    return {StreamLine::Kind::Event, kTokenEvent,
            "{\"content\":" + json_string(content->get_ref<const std::string&>()) + ",\"topicId\":" + topic + "}"};
  }
  if (kind == "token_reset") return {StreamLine::Kind::Event, kResetEvent, "{\"topicId\":" + topic + "}"};
  if (kind == "step") {
    auto step = value->find("step");
    if (step == value->end()) return {};
    return {StreamLine::Kind::Event, kStepEvent, "{\"step\":" + json::dump(*step) + ",\"topicId\":" + topic + "}"};
  }
  return {StreamLine::Kind::Reply, {}, {}};
}

std::string interrupt_line(std::string_view intent, std::string_view message) {
  return "{\"intent\":" + json_string(intent) + ",\"message\":" + json_string(message) + ",\"type\":\"interrupt\"}\n";
}

Result<AgentResponse> send_agent_message_stream(const std::string& project_id, const std::string& topic_id,
                                                const std::string& message,
                                                const std::optional<std::string>& working_directory,
                                                const std::optional<std::string>& model_override,
                                                const std::optional<std::string>& provider_override, AppHandle& app) {
  // No new agent once shutdown has begun: the sweep would miss it.
  if (exit_gate::exiting()) return fail("Application is shutting down");
  // The agent works in the folder the caller names, given as its text:
  // another user's link in a shared folder on the way is refused first.
  if (auto judged = file_browser::judge_folder_for_child(working_directory.value_or("")); !judged)
    return fail(std::move(judged.error()));
  auto location = node::resolve_node_and_api();
  if (!location) return fail(std::move(location.error()));

  // A long message goes through a spill file, removed when the command ends
  // whatever the outcome.
  auto prepared = node::prepare_args({"send-agent-message-stream", project_id, topic_id, message,
                                      working_directory.value_or(""), model_override.value_or(""),
                                      provider_override.value_or("")},
                                     {{3, node::Road::Long}});
  if (!prepared) return fail(std::move(prepared.error()));
  auto env = node::env::one_shot_environment();
  if (!env) return fail(std::move(env.error()));
  process::SpawnOptions options;
  options.program = location->runtime;
  options.args = std::move(prepared->list());
  options.args.insert(options.args.begin(), location->program);
  options.env = env->to_process_env();
  options.stdin_mode = process::Stdio::Pipe;
  options.stdout_mode = process::Stdio::Pipe;
  options.stderr_mode = process::Stdio::Pipe;

  if (auto allowed = credentials::customer_account_boundary::check(); !allowed) return fail(std::move(allowed.error()));
  auto spawned = process::spawn(options);
  if (!spawned) return fail("Failed to spawn node: {}", spawned.error());
  ChildPtr child = std::move(*spawned);
  if (!agent_process::adopt(child)) {
    (void)child->kill(SIGKILL);
    (void)child->wait();
    return fail("Application is shutting down");
  }
  // Its environment and arguments are the child's now.
  store_door::inputs_taken();

  Result<StreamResult> read;
  try {
    call_stop::Lent lent(child);  // a turn let go at a quit ends here
    read = read_stream(child, app, topic_id);
  } catch (const std::exception& e) {
    read = fail("Task join error: {}", e.what());
  }
  // After a read or wait error the slots keep this child (stop_agent and the
  // exit sweep can still reach it); otherwise they are emptied if still ours.
  if (!read) return fail(std::move(read.error()));
  agent_process::release(child);

  if (read->reply_line.empty()) {
    std::string text = "No response received from agent";
    if (!read->stderr_text.empty()) {
      text += '\n';
      text += unicode::trim_unicode_space(read->stderr_text);
    }
    return fail(std::move(text));
  }
  auto response = node::unwrap_data<AgentResponse>(read->reply_line);
  if (!response) return response;
  notify_bridge_after_turn(response->needs_confirmation, project_id, topic_id);
  return response;
}

Status stop_agent() {
  agent_process::kill_current();
  return {};
}

Status interrupt_agent(const std::string& intent, const std::string& message) {
  return agent_process::write_line(interrupt_line(intent, message));
}

}  // namespace korv::chat
