// The core's log: one line per message on standard output, in the format
//   time="2024-05-01T10:00:00.123456789+08:00" level=info msg="..."
// written with one write(2) each, so a reader of the log file sees whole
// lines as soon as they happen.
#pragma once

#include <string>
#include <string_view>

namespace standin {

enum class Level { Debug = 0, Info = 1, Warning = 2, Error = 3, Silent = 4 };

// Parses a configuration value ("debug", "info", "warning", "error", "silent",
// any letter case); false for anything else.
bool parse_level(std::string_view text, Level& out);
std::string level_name(Level level);

void set_log_level(Level level);
Level log_level();

// Writes the line when `level` is at or above the configured level.
void log_line(Level level, std::string_view message);
// Always written, with level=fatal.
void log_fatal(std::string_view message);

inline void log_debug(std::string_view m) { log_line(Level::Debug, m); }
inline void log_info(std::string_view m) { log_line(Level::Info, m); }
inline void log_warning(std::string_view m) { log_line(Level::Warning, m); }
inline void log_error(std::string_view m) { log_line(Level::Error, m); }

// Local time as RFC 3339 with nanoseconds (trailing zeros dropped), as the
// real core prints times in logs and JSON.
std::string rfc3339_now();

}  // namespace standin
