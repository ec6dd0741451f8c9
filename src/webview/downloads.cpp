#include "webview/downloads.hpp"

#include <cstdio>

namespace korv::webview {

void refuse_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     webkit_download_cancel(download);
                     // The address is not written: it may carry a page's token.
                     std::fputs("[webview] a download was refused\n", stderr);
                   }),
                   nullptr);
}

}  // namespace korv::webview
