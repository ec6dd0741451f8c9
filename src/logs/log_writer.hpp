#pragma once
// Where the log records of the program and its libraries (GLib, GTK, WebKit)
// go: standard error, the debug and info records only for the domains that
// G_MESSAGES_DEBUG names ("all" for every one), as GLib's default writer
// decides; never the journal, even when standard error leads there.

namespace korv::logs {

// Once, before anything logs: GLib takes one writer per process.
void install_log_writer();

}  // namespace korv::logs
