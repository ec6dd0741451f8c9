#include "webview/file_dialogs.hpp"

#include <gtk/gtk.h>

#include <future>
#include <map>

namespace korv::webview {
namespace {

namespace fs = std::filesystem;

struct Pending {
  dialogs::Request request;
  std::promise<std::optional<fs::path>> answer;
};

// The dialogs on screen and their requests (GTK thread only).
std::map<GtkNativeDialog*, Pending*>& open_dialogs() {
  static std::map<GtkNativeDialog*, Pending*> open;
  return open;
}
// Set once the program quits: a dialog asked for after that is cancelled
// before it shows.
bool quitting = false;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  open_dialogs().erase(dialog);
  std::optional<fs::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = fs::path(name);
      g_free(name);
    }
  }
  pending->answer.set_value(std::move(chosen));
  g_object_unref(dialog);
}

gboolean show_dialog(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  if (quitting) {
    pending->answer.set_value(std::nullopt);
    delete pending;
    return G_SOURCE_REMOVE;
  }
  const auto& r = pending->request;
  GtkFileChooserAction action = r.kind == dialogs::Kind::SaveFile     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : r.kind == dialogs::Kind::PickFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(r.title.empty() ? nullptr : r.title.c_str(), nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (r.kind == dialogs::Kind::SaveFile) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!r.file_name.empty()) gtk_file_chooser_set_current_name(chooser, r.file_name.c_str());
  }
  if (r.folder) gtk_file_chooser_set_current_folder(chooser, r.folder->c_str());
  for (const auto& f : r.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  open_dialogs().emplace(GTK_NATIVE_DIALOG(dialog), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

class GtkFileDialogs : public dialogs::DialogService {
 public:
  Result<std::optional<fs::path>> show(const dialogs::Request& request) override {
    auto* pending = new Pending{.request = request};
    auto answer = pending->answer.get_future();
    g_idle_add(&show_dialog, pending);
    try {
      return answer.get();
    } catch (const std::future_error& e) {
      return fail(e.what());
    }
  }

  void cancel_open() override {
    quitting = true;
    auto open = std::exchange(open_dialogs(), {});
    for (auto [dialog, pending] : open) {
      g_signal_handlers_disconnect_by_data(dialog, pending);
      gtk_native_dialog_hide(dialog);
      on_response(dialog, GTK_RESPONSE_CANCEL, pending);
    }
  }
};

}  // namespace

std::shared_ptr<dialogs::DialogService> make_file_dialogs() { return std::make_shared<GtkFileDialogs>(); }

}  // namespace korv::webview
