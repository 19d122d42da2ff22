/* Preloaded into a program (LD_PRELOAD) by turns.py to time its start by
 * phase: from the C library handing over to the program until `main` (the
 * program's static initialisers), from `main` until it returns or calls
 * exit or _exit (the program's own work), and from there until the last
 * exit handler has run (its teardown). One line "INIT MAIN TEARDOWN" in
 * nanoseconds is appended to the file STARTUP_PHASES_OUT names.
 *
 * The exit handler that ends the teardown is registered before the
 * program's initialisers run, so it runs after every destructor they
 * registered. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static long long t_handover, t_main, t_leave;
static int (*program_main)(int, char**, char**);

static long long now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void report(void) {
  static int done;
  if (done) return;
  done = 1;
  long long end = now();
  if (!t_leave) t_leave = end;
  const char* path = getenv("STARTUP_PHASES_OUT");
  if (!path || !t_main) return;
  char line[96];
  int n = snprintf(line, sizeof line, "%lld %lld %lld\n", t_main - t_handover, t_leave - t_main, end - t_leave);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line, (size_t)n) < 0) { /* nothing to do about it */ }
  close(fd);
}

static int timed_main(int argc, char** argv, char** envp) {
  t_main = now();
  int status = program_main(argc, argv, envp);
  if (!t_leave) t_leave = now();
  return status;
}

int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
  int (*real)(int (*)(int, char**, char**), int, char**, void (*)(void), void (*)(void), void (*)(void), void*) =
      dlsym(RTLD_NEXT, "__libc_start_main");
  program_main = main;
  atexit(report);
  t_handover = now();
  return real(timed_main, argc, argv, init, fini, rtld_fini, stack_end);
}

void exit(int status) {
  void (*real)(int) = dlsym(RTLD_NEXT, "exit");
  if (!t_leave) t_leave = now();
  real(status);
  __builtin_unreachable();
}

void _exit(int status) {
  if (!t_leave) t_leave = now();
  report();
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}
