/* Preloaded into one program run: counts its calls to rename, renameat and
 * renameat2 and kills the process with SIGKILL at the Nth, before the call
 * happens, as a power cut at that point would. N comes from
 * QORVANE_CRASH_RENAME_AT. The constructor takes its variables and
 * LD_PRELOAD out of the environment, so the programs the run starts (the
 * core, the service scripts) are neither counted nor killed.
 *
 * Built without the sanitizers: an ASan program loads it only with
 * ASAN_OPTIONS=verify_asan_link_order=0. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <unistd.h>

static long kill_at = 0; /* 0: count only */
static atomic_long calls;

__attribute__((constructor)) static void crash_shim_start(void) {
  const char* at = getenv("QORVANE_CRASH_RENAME_AT");
  if (at != NULL) kill_at = strtol(at, NULL, 10);
  unsetenv("QORVANE_CRASH_RENAME_AT");
  unsetenv("LD_PRELOAD");
}

static void count_call(void) {
  long n = atomic_fetch_add(&calls, 1) + 1;
  if (kill_at > 0 && n == kill_at) {
    kill(getpid(), SIGKILL);
    for (;;) pause();
  }
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  count_call();
  if (real == NULL) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static int (*real)(int, const char*, int, const char*);
  count_call();
  if (real == NULL)
    real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  static int (*real)(int, const char*, int, const char*, unsigned int);
  count_call();
  if (real == NULL)
    real = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT,
                                                                             "renameat2");
  return real(from_dir, from, to_dir, to, flags);
}
