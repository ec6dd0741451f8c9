#pragma once
// The argument list of one Node call, each argument inline unless it cannot
// travel so (app/spill.hpp must_spill: 128 KiB or more, a NUL byte, or a text
// that begins with "@kvmsg:", which the Node program would take for a file to
// read) or it is one of the `long_spilled` arguments and longer than 2000
// bytes. Those go through private files, removed when this goes.
//
//   auto args = NodeArgs::make({"schedule-create", name, ..., content, ...}, {4});
//   if (!args) return fail(args.error());
//   auto reply = node::run_node_api(args->list());
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "app/spill.hpp"
#include "core/result.hpp"

namespace korv::scheduling {

class NodeArgs {
 public:
  // Fails when a file that must be written cannot be.
  static Result<NodeArgs> make(std::vector<std::string> args, std::initializer_list<std::size_t> long_spilled = {});
  const std::vector<std::string>& list() const { return args_; }

 private:
  std::vector<std::string> args_;
  std::vector<std::shared_ptr<ScopedSpill>> spills_;
};

}  // namespace korv::scheduling
