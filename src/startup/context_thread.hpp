#pragma once
// The application context is created on a thread with an 8 MiB stack while
// the main thread waits for it.
#include <cstddef>
#include <functional>

#include "core/result.hpp"

namespace korv::startup {

inline constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;

// Runs `body` on a new thread with that stack and waits for it. A thread that
// cannot be created is fatal ("unable to create thread with 8MiB stack"); an
// exception inside `body` comes back as its text.
Status run_on_context_thread(const std::function<void()>& body);

}  // namespace korv::startup
