#pragma once
// Running work on the GTK thread (the one that started the application) from
// any thread.
#include <functional>
#include <future>
#include <memory>

#include "core/result.hpp"

namespace korv::webview {

// Marks the calling thread as the GTK thread.
void set_gtk_thread();
bool on_the_gtk_thread();

// Runs `fn` on the GTK thread at a later turn of its loop, never inline.
// (Not g_main_context_invoke: from another thread it runs the function right
// there whenever it can acquire the default context, e.g. between two
// iterations of the loop.)
void later_on_gtk_thread(std::function<void()> fn);

// Runs `fn` on the GTK thread: at once when called there, else at the next
// turn of its loop.
void on_gtk_thread(std::function<void()> fn);

// Runs `fn` on the GTK thread and waits for its answer (at once when called
// there). Fails when the loop drops the work without running it.
template <class T>
Result<T> call_on_gtk_thread(std::function<Result<T>()> fn) {
  if (on_the_gtk_thread()) return fn();
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto answer = promise->get_future();
  later_on_gtk_thread([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  try {
    return answer.get();
  } catch (const std::future_error& e) {
    return fail("the window's event loop dropped the request: {}", e.what());
  }
}

}  // namespace korv::webview
