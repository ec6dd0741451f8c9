#pragma once
// The desktop's file dialogs (GtkFileChooserNative: the desktop portal where
// there is one, else GTK's own dialog), shown modally on the GTK thread for
// requests made from worker threads.
#include <memory>

#include "core/dialogs.hpp"

namespace korv::webview {

std::shared_ptr<dialogs::DialogService> make_file_dialogs();

}  // namespace korv::webview
