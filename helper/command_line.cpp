/*
 * Splits the helper's argument words into a CommandLine, finds the command and runs it. Standard
 * input is read under a size cap, and every write to standard output goes through write_out, which
 * records the first failure. run_helper prepares the process, rejects non-UTF-8 arguments and
 * dispatches the command. It then turns any standard output failure into a non-zero status.
 */
#include "helper/command_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>

#include "base/text.h"
#include "base/unicode.h"
#include "helper/commands.h"
#include "helper/memory.h"
#include "runtime/files.h"
#include "runtime/journal.h"

namespace qorvane {

namespace {

bool is_value_option(std::string_view w) {
  return w == "--home" || w == "--exit" || w == "--name" || w == "--node" || w == "--entry";
}

bool starts_option(std::string_view w) {
  return w.size() >= 2 && w[0] == '-' && w[1] == '-';
}

}  // namespace

// A value option takes the next word even when that word starts with --. As the last word it has
// no value and becomes a flag, and when it is repeated the last value wins. Example: "chain --home
// /h enable --dry" gives values {--home: /h}, positionals [enable] and flags {--dry}. Words such
// as "-" or "-x" are positionals.
CommandLine parse_command_line(const std::vector<std::string>& words) {
  CommandLine line;
  if (words.empty()) return line;
  line.command = words[0];
  size_t i = 1;
  while (i < words.size()) {
    const std::string& w = words[i];
    if (is_value_option(w) && i + 1 < words.size()) {
      line.values[w] = words[i + 1];
      i += 2;
      continue;
    }
    if (w == "--files") {
      ++i;
      while (i < words.size() && !starts_option(words[i])) line.file_names.push_back(words[i++]);
      continue;
    }
    if (w.size() < 2 || !starts_option(w))
      line.positionals.push_back(w);
    else
      line.flags.insert(w);
    ++i;
  }
  return line;
}

std::string resolve_home(const CommandLine& line) {
  if (const std::string* home = line.value("--home")) return *home;
  char resolved[PATH_MAX];
  if (realpath("/proc/self/exe", resolved) == nullptr) return ".";
  std::string path(resolved);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // A path with its symlinks resolved, so /opt/q/qh gives /opt/q and /qh gives "/".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

const TextPair kInputTooLarge{"输入超过 64 MB 上限。", "The input is over the 64 MB limit."};

// errno of the first failed write to standard output, 0 while none failed.
int output_error = 0;

void note_output_error() {
  // Only the first error is kept. An errno of 0 becomes EIO so that any failure leaves
  // output_error non-zero.
  if (output_error == 0) output_error = errno != 0 ? errno : EIO;
}

}  // namespace

Result<std::string, std::string> read_standard_input() {
  std::string text;
  struct stat st {};
  // For a regular file, the bytes left after the current offset are checked against the limit and
  // reserved before any read. A failed lseek (-1) counts as offset 0.
  if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
    off_t left = st.st_size - (at > 0 ? at : 0);
    if (left > static_cast<off_t>(kStandardInputLimit)) return fail(pick_text(kInputTooLarge));
    if (left > 0) text.reserve(static_cast<size_t>(left));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      size_t more = static_cast<size_t>(n);
      // Written as a subtraction so that size plus more cannot overflow. text.size() never passes
      // the limit, so the subtraction cannot go below zero.
      if (more > kStandardInputLimit - text.size()) return fail(pick_text(kInputTooLarge));
      // Grow by doubling, but never past the limit.
      if (text.capacity() - text.size() < more)
        text.reserve(
            std::min(kStandardInputLimit, std::max(text.size() + more, 2 * text.capacity())));
      text.append(buf, more);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of input, or a read failure: keep what was read
  }
  // Invalid UTF-8 gives an empty success rather than a failure.
  if (!is_valid_utf8(text)) return std::string();
  return text;
}

bool write_out(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size()) return true;
  note_output_error();
  return false;
}

void write_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

bool flush_out() {
  if (std::fflush(stdout) != 0) note_output_error();
  // ferror also catches errors that stdio recorded on stdout outside write_out.
  if (std::ferror(stdout)) note_output_error();
  return output_error == 0;
}

JsonValue error_frame(const std::string& message) {
  JsonValue frame = JsonValue::object();
  frame.set("error", json_string(message));
  return frame;
}

int print_frame(const JsonValue& frame, int status) {
  write_out(to_json_text(frame) + "\n");
  return status;
}

int print_usage(const char* line) {
  write_err(line);
  return 2;
}

int unknown_command(const std::string& word) {
  write_err("unknown command: " + word + "\n" + helper_usage());
  return 2;
}

int run_command(const Command& command, const CommandLine& line) {
  try {
    // Recovery runs inside the try block, so an exception from it also becomes status 1.
    if (command.uses_home)
      runtime::recover_runtime_folder(resolve_home(line), runtime::kChangedFiles);
    return command.run(line);
  } catch (const std::bad_alloc&) {
    std::fputs("out of memory\n", stderr);
  } catch (const std::exception& e) {
    write_err(std::string("unexpected failure: ") + e.what() + "\n");
  } catch (...) {
    std::fputs("unexpected failure\n", stderr);
  }
  return 1;
}

int run_helper(int argc, char** argv) {
  use_huge_page_heap();
  // Files the helper creates get no group or other permission bits.
  umask(077);
  // A standard stream that was closed is held by a read-only /dev/null, so
  // that no file the helper opens takes its number: writes to it then fail
  // as they would on the closed stream, and input reads as empty.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open("/dev/null", O_RDONLY);
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    words.emplace_back(argv[i]);
    // Every argument is checked before parsing. The first invalid one ends the run with status 2,
    // and standard error is flushed here because the final flush below is skipped.
    if (!is_valid_utf8(words.back())) {
      write_err("invalid UTF-8 in the command line\n");
      std::fflush(stderr);
      return 2;
    }
  }
  int status;
  if (words.empty()) {
    write_err(helper_usage());
    status = 2;
  } else {
    CommandLine line = parse_command_line(words);
    const Command* command = find_command(line.command);
    status = command != nullptr ? run_command(*command, line) : unknown_command(line.command);
  }
  // Output that did not arrive is a failure, whatever the command made of it.
  if (!flush_out()) {
    write_err(std::string("could not write standard output: ") + std::strerror(output_error) +
              "\n");
    // A command's own failure status is kept; only a success is changed to 1.
    if (status == 0) status = 1;
  }
  std::fflush(stderr);
  return status;
}

}  // namespace qorvane
