#pragma once
// No page of ours, of a frame in it or of the browser pane saves a file: a
// response a view would save rather than show (an attachment, a link with a
// download attribute) starts a download in the view's web context, and that
// download is cancelled before it has a destination, so nothing is written
// into the owner's folders and no file there is replaced.
#include <webkit2/webkit2.h>

namespace korv::webview {

// Cancels every download the context starts, with a line on standard error.
void refuse_downloads(WebKitWebContext* context);

}  // namespace korv::webview
