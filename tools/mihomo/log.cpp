/*
 * Formats and writes log lines: each message is quoted, prefixed with the local time and the level
 * name, and written to standard output under one mutex. The configured level is held in an atomic,
 * so set_log_level and log_line can run on different threads without a lock. Only the write itself
 * is serialized.
 */
#include "log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace standin {

namespace {

// The level is Info until set_log_level is called.
std::atomic<int> current_level{static_cast<int>(Level::Info)};
std::mutex write_mutex;

// The message quoted the way the real core's log formatter quotes it.
std::string quote_message(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Control characters and DEL become \x with two hex digits, so 0x1B becomes \x1b.
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

void write_all(const std::string& line) {
  // The mutex keeps lines from different threads from interleaving when a write comes back short
  // and the loop continues.
  std::lock_guard<std::mutex> lock(write_mutex);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    // A write interrupted by a signal is retried. Any other error, or a zero-byte write, silently
    // drops the rest of the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void emit(std::string_view level, std::string_view message) {
  std::string line = "time=\"" + rfc3339_now() + "\" level=" + std::string(level) +
                     " msg=" + quote_message(message) + "\n";
  write_all(line);
}

}  // namespace

bool parse_level(std::string_view text, Level& out) {
  std::string lower;
  // Lower-cases ASCII letters, so "INFO" and "Info" both parse.
  for (char c : text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "debug") out = Level::Debug;
  else if (lower == "info") out = Level::Info;
  else if (lower == "warning") out = Level::Warning;
  else if (lower == "error") out = Level::Error;
  else if (lower == "silent") out = Level::Silent;
  else return false;
  return true;
}

std::string level_name(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Silent: return "silent";
  }
  // Reached only for values outside the enum.
  return "info";
}

void set_log_level(Level level) { current_level.store(static_cast<int>(level)); }
Level log_level() { return static_cast<Level>(current_level.load()); }

void log_line(Level level, std::string_view message) {
  int configured = current_level.load();
  // Silent suppresses everything. Otherwise the numeric order decides, so a configured Warning (2)
  // drops Debug and Info.
  if (configured == static_cast<int>(Level::Silent) || static_cast<int>(level) < configured) return;
  emit(level_name(level), message);
}

void log_fatal(std::string_view message) { emit("fatal", message); }

std::string rfc3339_now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local;
  localtime_r(&ts.tv_sec, &local);
  char base[32];
  strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = base;
  // With tv_nsec 123000000 the fraction is ".123000000", trimmed to ".123". A nonzero value always
  // keeps at least one digit.
  if (ts.tv_nsec != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", ts.tv_nsec);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // tm_gmtoff is seconds east of UTC: 19800 gives +05:30 and -18000 gives -05:00.
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char zone[32];
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
    out += zone;
  }
  return out;
}

}  // namespace standin
