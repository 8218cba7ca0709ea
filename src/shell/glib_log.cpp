#include "shell/glib_log.hpp"

#include <glib.h>

#include <mutex>
#include <string>
#include <string_view>

#include "common/diagnostics.hpp"

namespace kurlo::shell {
namespace {

std::string_view field(const GLogField* fields, gsize n, std::string_view key) {
  for (gsize i = 0; i < n; ++i)
    if (key == fields[i].key && fields[i].value)
      return fields[i].length < 0 ? std::string_view(static_cast<const char*>(fields[i].value))
                                  : std::string_view(static_cast<const char*>(fields[i].value),
                                                     static_cast<std::size_t>(fields[i].length));
  return {};
}

// A message's kind: its domain and level, and the template of its text, so that one warning
// repeated with other numbers, or with other names further on, is one kind.
std::string kind_of(GLogLevelFlags level, std::string_view domain, std::string_view message) {
  std::string kind(domain);
  kind += level & G_LOG_LEVEL_ERROR      ? "-ERROR: "
          : level & G_LOG_LEVEL_CRITICAL ? "-CRITICAL: "
          : level & G_LOG_LEVEL_WARNING  ? "-WARNING: "
                                         : "-MESSAGE: ";
  if (kind.size() < diag::kKindBytes) kind += diag::line_template(message, diag::kKindBytes - kind.size());
  return kind;
}

GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  const std::string domain(field(fields, n, "GLIB_DOMAIN"));
  if (g_log_writer_default_would_drop(level, domain.empty() ? nullptr : domain.c_str()))
    return G_LOG_WRITER_HANDLED;
  char* formatted = g_log_writer_format_fields(level, fields, n, FALSE);
  // GLib sets warnings apart with an empty line before them; here each is one line.
  std::string_view text(formatted);
  while (text.starts_with('\n')) text.remove_prefix(1);
  // A fatal message ends the process right after: it is always written.
  if (level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR))
    diag::always(text);
  else
    diag::line(kind_of(level, domain, field(fields, n, "MESSAGE")), text);
  g_free(formatted);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_log, nullptr, nullptr); });
}

}  // namespace kurlo::shell
