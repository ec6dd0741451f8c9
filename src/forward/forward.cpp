#include "forward/forward.hpp"

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/call_stop.hpp"
#include "core/json.hpp"
#include "core/json_canonical.hpp"
#include "core/task_pool.hpp"
#include "dispatch/command_table.hpp"
#include "node/api_response.hpp"
#include "node/node_api.hpp"

namespace korv::forward {
namespace {

using command_detail::read_keyed;

// The text one argument sends, or nothing when it is left out.
Result<std::optional<std::string>> encode(const CallArgs& args, const std::string& command, const Arg& a) {
  using Text = std::optional<std::string>;
  auto absent = [&]() -> Text { return a.omit_absent ? Text() : Text(std::string(a.absent)); };
  switch (a.kind) {
    case Kind::Text: {
      auto v = read_keyed<std::string>(args, command, a.key);
      if (!v) return fail(std::move(v.error()));
      return Text(std::move(*v));
    }
    case Kind::OptText: {
      auto v = read_keyed<std::optional<std::string>>(args, command, a.key);
      if (!v) return fail(std::move(v.error()));
      return *v ? Text(std::move(**v)) : absent();
    }
    case Kind::Json: {
      auto v = read_keyed<Json>(args, command, a.key);
      if (!v) return fail(std::move(v.error()));
      return Text(json::dump(*v));
    }
    case Kind::OptJson: {
      auto v = read_keyed<std::optional<Json>>(args, command, a.key);
      if (!v) return fail(std::move(v.error()));
      return *v ? Text(json::dump(**v)) : absent();
    }
    case Kind::Bool: {
      auto v = read_keyed<bool>(args, command, a.key);
      if (!v) return fail(std::move(v.error()));
      return Text(std::string(*v ? a.when_true : a.when_false));
    }
    case Kind::OptBool: {
      auto v = read_keyed<std::optional<bool>>(args, command, a.key);
      if (!v) return fail(std::move(v.error()));
      if (!*v) return absent();
      return Text(std::string(**v ? a.when_true : a.when_false));
    }
    case Kind::OptU32: {
      auto v = read_keyed<std::optional<std::uint32_t>>(args, command, a.key);
      if (!v) return fail(std::move(v.error()));
      return *v ? Text(std::to_string(**v)) : absent();
    }
  }
  return fail("command {}: unknown argument kind for key {}", command, a.key);
}

// Runs the job on the task pool and waits for it, for the call that waits
// (its doors judged, its inputs taken told, its children stopped with it); a job that throws answers the
// row's failure text with the exception's description.
Result<std::string> on_pool(const std::function<Result<std::string>()>& job, std::string_view failure) {
  // The promise is shared: the job may still be inside set_value when the
  // waiting side has its answer and returns.
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = done->get_future();
  task_pool().post([&job, done, failure, call = store_door::current_call(), stopper = call_stop::current()] {
    store_door::ActingFor acting(call);
    call_stop::Scope stoppable(stopper);  // a child it starts ends when the call is let go
    try {
      done->set_value(job());
    } catch (const std::exception& e) {
      done->set_value(fail(fmt::format(fmt::runtime(failure), e.what())));
    } catch (...) {
      done->set_value(fail(fmt::format(fmt::runtime(failure), "unknown failure")));
    }
  });
  return answer.get();
}

Result<std::string> forward(const Row& row, const CallArgs& args, const std::string& command) {
  Texts texts;
  texts.reserve(row.args.size());
  for (const auto& a : row.args) {
    auto t = encode(args, command, a);
    if (!t) return fail(std::move(t.error()));
    texts.push_back(std::move(*t));
  }
  if (row.check) {
    if (auto checked = row.check(texts); !checked) return fail(std::move(checked.error()));
  }

  std::vector<std::string> list;
  list.reserve(texts.size() + 1);
  list.emplace_back(row.method);
  node::ArgRoads roads;  // the runner keeps what cannot travel inline off the command line
  for (std::size_t n = 0; n < texts.size(); ++n) {
    const std::size_t i = row.send.empty() ? n : row.send[n];
    if (!texts[i]) continue;
    const Arg& a = row.args[i];
    if (a.secret) roads.push_back({list.size(), node::Road::Secret});
    else if (a.spill) roads.push_back({list.size(), node::Road::Long});
    list.push_back(std::move(*texts[i]));
  }

  auto call = [&]() -> Result<std::string> {
    auto reply = node::run_node_api(std::move(list), roads);
    if (!reply) return fail(std::move(reply.error()));
    return row.unwrap(*reply);
  };
  if (row.runs == Runs::Pool) return on_pool(call, row.pool_failure);
  return call();
}

void check(const Row& row) {
  auto wrong = [&](std::string_view what) {
    throw std::logic_error(fmt::format("forwarding row {}: {}", row.command, what));
  };
  if (row.method.empty()) wrong("no Node method");
  if (!row.unwrap) wrong("no unwrap function");
  if (!row.send.empty()) {
    if (row.send.size() != row.args.size()) wrong("the send order does not name every argument");
    std::vector<bool> seen(row.args.size());
    for (auto i : row.send) {
      if (i >= row.args.size() || seen[i]) wrong("the send order is not a permutation");
      seen[i] = true;
    }
  }
  if (row.runs == Runs::Pool && row.pool_failure.find("{}") == std::string_view::npos)
    wrong("a pool row needs its failure text with {}");
}

Result<Json> unwrapped(std::string_view reply, std::string_view parse_context) {
  return node::unwrap_json(reply, parse_context);
}

// A successful reply already in the writer's compact form (every reply of a
// worker is): its `data` text as it stands ("null" when absent), with no
// parse and write round trip. Anything else takes the full road.
std::optional<std::string_view> written_success_data(std::string_view reply) {
  auto object = json::canonical_object(reply);
  if (!object || object->member("success") != "true") return std::nullopt;
  auto data = object->member("data");
  return data.empty() ? std::string_view("null") : data;
}

}  // namespace

Result<std::string> answer_data(std::string_view reply) {
  if (auto data = written_success_data(reply)) return std::string(*data);
  auto v = unwrapped(reply, node::kParseError);
  if (!v) return fail(std::move(v.error()));
  return json::dump(*v);
}

Result<std::string> answer_null(std::string_view reply) {
  if (written_success_data(reply)) return std::string("null");
  auto v = unwrapped(reply, node::kParseError);
  if (!v) return fail(std::move(v.error()));
  return std::string("null");
}

Result<std::string> answer_text(std::string_view reply) {
  if (auto data = written_success_data(reply)) return std::string(data->starts_with('"') ? *data : R"("")");
  auto v = unwrapped(reply, node::kParseError);
  if (!v) return fail(std::move(v.error()));
  return v->is_string() ? json::dump(*v) : std::string(R"("")");
}

Result<std::string> response_data(std::string_view reply) {
  if (auto data = written_success_data(reply)) return std::string(*data);
  auto v = unwrapped(reply, node::kParseResponse);
  if (!v) return fail(std::move(v.error()));
  return json::dump(*v);
}

Result<std::string> response_bool(std::string_view reply) {
  if (auto data = written_success_data(reply)) return std::string(*data == "true" ? "true" : "false");
  auto v = unwrapped(reply, node::kParseResponse);
  if (!v) return fail(std::move(v.error()));
  return std::string(v->is_boolean() && v->get<bool>() ? "true" : "false");
}

void register_rows(CommandTable& t, std::initializer_list<Row> rows) {
  for (const Row& r : rows) {
    check(r);
    auto row = std::make_shared<const Row>(r);
    std::vector<std::string> keys;
    for (const auto& a : row->args) keys.emplace_back(a.key);
    std::string name(row->command);
    auto command = t.add_command(Command{name, CommandMode::Async, std::move(keys),
                                         [row, name](const CallArgs& args) -> Result<Reply> {
                                           auto answer = forward(*row, args, name);
                                           if (!answer) return fail(std::move(answer.error()));
                                           return Reply::json_text(std::move(*answer));
                                         }});
    // The child's environment is read to start; what the credential service
    // answers it and the method's records while it runs. Open-ended work is
    // long: it is registered as every other (node::open_ended).
    if (row->touches == open_ended)
      node::open_ended(command);
    else if (row->touches.named)
      command.reads_to_start(node::kChildEnvironmentReads)
          .reads(kNodeRunReads | row->touches.reads)
          .changes(row->touches.changes);
    if (row->long_work) command.long_work();
  }
}

}  // namespace korv::forward
