#include "logs/log_writer.hpp"

#include <glib.h>

#include <cstring>

namespace korv::logs {
namespace {

const char* record_domain(const GLogField* fields, gsize n_fields) {
  for (gsize i = 0; i < n_fields; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) return static_cast<const char*>(fields[i].value);
  }
  return nullptr;
}

// The standard-streams writer alone prints every record, debug ones included,
// and those on standard output: the filter is the default writer's.
GLogWriterOutput write_record(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  if (g_log_writer_default_would_drop(level, record_domain(fields, n_fields))) return G_LOG_WRITER_HANDLED;
  return g_log_writer_standard_streams(level, fields, n_fields, nullptr);
}

}  // namespace

void install_log_writer() {
  g_log_writer_default_set_use_stderr(TRUE);
  g_log_set_writer_func(write_record, nullptr, nullptr);
}

}  // namespace korv::logs
