#pragma once
// Local-model setup failures: one text "[memory:{stage}:{code}] {message}",
// the rejection value of every local-model command. Stages and codes never
// hold a colon, a "]" or a blank, so a reader splits at the first two colons
// and the first "] ".
//
// The setup lock serialises the engine install, the engine start and the
// model-folder change. A holder that leaves by an exception marks the lock
// interrupted for the rest of the run: every later holder gets the lock, sees
// the mark and fails with its own "setup_lock" text at once.
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace korv::hardware {

std::string memory_error(std::string_view stage, std::string_view code, std::string_view message);

// ENOSPC turns any failure into the general disk-full failure of the stage;
// every other error keeps the caller's code and message. The system's own
// error text is never part of the result.
std::string memory_io_error(std::string_view stage, std::string_view code, std::string_view message, int err);

// The failure for an error line of the engine's model download, chosen by
// words in the engine's text (which is not kept).
std::string model_api_error(std::string_view engine_text);

// Runs `body` holding the setup lock. When the lock is marked interrupted,
// `interrupted_failure` is the answer and `body` does not run. An exception
// from `body` marks the lock and passes on.
Result<std::string> with_setup_lock(std::string_view interrupted_failure,
                                    const std::function<Result<std::string>()>& body);

// Runs an async command's body; an exception becomes the command's
// "worker_failed" failure (the body's task ended without a result).
template <class T, class F>
Result<T> as_worker(std::string_view stage, std::string_view message, F&& body) {
  try {
    return body();
  } catch (...) {
    return fail(memory_error(stage, "worker_failed", message));
  }
}

namespace testing {
bool setup_lock_interrupted();
void reset_setup_lock();
}  // namespace testing

}  // namespace korv::hardware
