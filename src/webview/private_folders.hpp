#pragma once
// Page data (local storage, IndexedDB, caches) is as private as the data
// folder: WebKit creates its files with the process's umask (0644 in 0755
// folders), so the folders it is given are made the user's alone before it
// uses them, and what an earlier run left there is tightened.
#include <string>

namespace korv::webview {

// Creates `folder` (and missing parents) 0700; takes the group and other
// permissions off the folder, the folders between it and `top` and
// everything beneath it. Errors leave what they hit as it was.
void make_private_folder(const std::string& folder, const std::string& top);

}  // namespace korv::webview
