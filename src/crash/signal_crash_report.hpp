#pragma once
// The crash report of a fatal signal, written from inside its handler. The
// signal may come inside malloc (a heap check that aborts) or while a lock is
// held, by this thread or another, so the report allocates nothing and takes
// no lock: what it needs (the file paths, the local time's offset, the
// unwinder loaded) is prepared when the hook is installed, and the banner and
// the "rust-panic" line are built in fixed buffers and written with plain
// system calls. The same banner and line as the other fatal errors, with the
// frames as the unwinder names them (not demangled: the demangler allocates).
namespace korv::crash {

// Called by install_crash_hook, before any signal can come.
void prepare_signal_crash_report();

// Async-signal-safe. The event line, the banner on standard error and in
// crash.log, for the fatal signal `sig`; `skip` innermost frames left out.
void write_signal_crash_report(int sig, int skip);

}  // namespace korv::crash
