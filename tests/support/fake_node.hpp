#pragma once
// Answers Node calls in-process (through the node runner's test seam) and
// records each call as the Node program reads it (each "@kvmsg:" argument by
// its file's content, read while the call runs) and as it was handed.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "node/node_api.hpp"

namespace korv::test {

struct NodeCall {
  std::vector<std::string> args;      // as read
  std::vector<std::string> raw_args;  // as handed, markers and all
  std::vector<std::string> staged;  // content of each "@kvmsg:" argument's file
  std::vector<std::string> staged_paths;
};

// The arguments as the Node program reads them: each "@kvmsg:" argument by
// its file's content (read now, while the call runs).
std::vector<std::string> read_node_args(std::vector<std::string> args);

class FakeNode {
 public:
  using Handler = std::function<Result<std::string>(const NodeCall&)>;
  explicit FakeNode(Handler handler = nullptr);

  void answer(Handler handler);
  void answer_text(std::string out) {
    answer([out](const NodeCall&) -> Result<std::string> { return out; });
  }
  std::vector<NodeCall> calls() const;
  std::size_t count() const { return calls().size(); }

 private:
  struct State {
    mutable std::mutex mutex;
    Handler handler;
    std::vector<NodeCall> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  node::ScopedNodeRunner runner_;
};

}  // namespace korv::test
