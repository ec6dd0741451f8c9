// Linked into every executable of the sanitizer build. Combined with
// AddressSanitizer, GCC's UndefinedBehaviorSanitizer prints to standard error
// whatever its log_path says: its runtime hands the path to AddressSanitizer's
// copy of the report file and keeps writing to its own. A child's report would
// then end in a pipe that a passing test never shows. The runtime calls
// __ubsan_on_report before it prints an error; this writes the error and the
// stack to "<log_path>.<pid>" of UBSAN_OPTIONS, where the run looks for reports.
#include <execinfo.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void __ubsan_get_current_report_data(const char** kind, const char** message, const char** file, unsigned* line,
                                     unsigned* column, char** address);

__attribute__((no_sanitize("address", "undefined"))) void __ubsan_on_report(void) {
  const char* options = getenv("UBSAN_OPTIONS");
  const char* at = options ? strstr(options, "log_path=") : NULL;
  if (!at || (at != options && at[-1] != ':')) return;
  at += strlen("log_path=");
  const size_t length = strcspn(at, ":");
  char path[4096];
  if (length == 0 || length > sizeof path - 32) return;
  snprintf(path, sizeof path, "%.*s.%ld", (int)length, at, (long)getpid());
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char *kind = "", *message = "", *file = "";
  unsigned line = 0, column = 0;
  char* address = NULL;
  __ubsan_get_current_report_data(&kind, &message, &file, &line, &column, &address);
  dprintf(fd, "%s:%u:%u: runtime error: %s [%s]\n", file, line, column, message, kind);
  void* frames[64];
  backtrace_symbols_fd(frames, backtrace(frames, 64), fd);
  close(fd);
}
