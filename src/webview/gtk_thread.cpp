#include "webview/gtk_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace korv::webview {
namespace {

std::atomic<std::thread::id> gtk_thread_id;

}  // namespace

void set_gtk_thread() { gtk_thread_id = std::this_thread::get_id(); }

bool on_the_gtk_thread() { return std::this_thread::get_id() == gtk_thread_id.load(); }

void later_on_gtk_thread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void on_gtk_thread(std::function<void()> fn) {
  if (on_the_gtk_thread()) fn();
  else later_on_gtk_thread(std::move(fn));
}

}  // namespace korv::webview
