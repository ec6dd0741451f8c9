#pragma once
// Native file dialogs as command bodies see them. The webview layer installs
// the desktop's dialogs at start-up; a program without one (headless tests)
// answers every request with an error, never with a path.
//
//   auto chosen = dialogs::show({.kind = dialogs::Kind::SaveFile, .file_name = "notes.zip",
//                                .filters = {{"ZIP archive", {"zip"}}}});
//   // Result: the chosen path, nothing when the user cancelled, or why no dialog could be shown
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace korv::dialogs {

enum class Kind { OpenFile, SaveFile, PickFolder };

struct Filter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct Request {
  Kind kind = Kind::OpenFile;
  std::string title;                            // empty: the toolkit's own
  std::optional<std::filesystem::path> folder;  // the folder shown first
  std::string file_name;                        // a save dialog's preset name
  std::vector<Filter> filters;
};

class DialogService {
 public:
  virtual ~DialogService() = default;
  // Shows the dialog modally and blocks until it is answered. Called from
  // worker threads, never from the thread that runs the window.
  virtual Result<std::optional<std::filesystem::path>> show(const Request& request) = 0;
  // Ends every dialog still open as if the user had cancelled it (the
  // program is quitting). Called on the thread that runs the window.
  virtual void cancel_open() {}
};

// Replaces the service (null: none); returns the previous one.
std::shared_ptr<DialogService> install(std::shared_ptr<DialogService> service);

// Shows a dialog through the installed service.
Result<std::optional<std::filesystem::path>> show(const Request& request);

// DialogService::cancel_open of the installed service, if any.
void cancel_open();

}  // namespace korv::dialogs
