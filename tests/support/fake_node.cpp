#include "support/fake_node.hpp"

#include "support/temp_dir.hpp"

namespace korv::test {

std::vector<std::string> read_node_args(std::vector<std::string> args) {
  for (auto& a : args)
    if (a.starts_with("@kvmsg:")) a = read_file(a.substr(7));
  return args;
}

FakeNode::FakeNode(Handler handler)
    : runner_([state = state_](const std::vector<std::string>& args) -> Result<std::string> {
        NodeCall call{args, args, {}, {}};
        for (auto& a : call.args) {
          if (a.starts_with("@kvmsg:")) {
            call.staged_paths.push_back(a.substr(7));
            call.staged.push_back(read_file(a.substr(7)));
            a = call.staged.back();
          }
        }
        Handler handler;
        {
          std::lock_guard lock(state->mutex);
          state->calls.push_back(call);
          handler = state->handler;
        }
        if (!handler) return fail("no answer scripted");
        return handler(call);
      }) {
  state_->handler = std::move(handler);
}

void FakeNode::answer(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

std::vector<NodeCall> FakeNode::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

}  // namespace korv::test
