/* Times whole processes: starts each command N times with posix_spawn, each
 * with standard input from a file (or /dev/null) and standard output to
 * /dev/null, and prints for each command, one line each in the order given:
 *
 *   median_wall_us mean_wall_us failures median_cpu_us median_page_faults
 *
 * where cpu is the process's user + system time as the kernel accounted it
 * and page faults its minor and major faults (wait4's rusage). Several commands, separated by "--", are interleaved
 * process by process (A B C A B C ..., the order rotating every round), so
 * that a burst of load elsewhere on the machine falls on all of them alike.
 * The same tool times every program compared, so its own overhead is common
 * to all of them. CPU time does not count the time a process waits for its
 * peer or for a CPU, which makes it the steadier figure on a busy machine.
 *
 *   spawn_time N STDIN_FILE cmd [args...] [-- cmd [args...]]...
 */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kMaxCommands = 16 };

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double tv_us(struct timeval tv) { return tv.tv_sec * 1e6 + tv.tv_usec; }

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: spawn_time N STDIN_FILE cmd [args...] [-- cmd [args...]]...\n");
    return 2;
  }
  int n = atoi(argv[1]);
  if (n < 1) {
    fprintf(stderr, "spawn_time: N must be at least 1\n");
    return 2;
  }
  /* Split the rest of the arguments at each "--" into commands. */
  char** cmds[kMaxCommands];
  int ncmd = 0;
  cmds[ncmd++] = argv + 3;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--") != 0) continue;
    argv[i] = NULL;
    if (i + 1 >= argc || ncmd == kMaxCommands) {
      fprintf(stderr, "spawn_time: empty command or more than %d commands\n", kMaxCommands);
      return 2;
    }
    cmds[ncmd++] = argv + i + 1;
  }
  double* wall = calloc((size_t)n * ncmd, sizeof *wall);
  double* cpu = calloc((size_t)n * ncmd, sizeof *cpu);
  double* faults = calloc((size_t)n * ncmd, sizeof *faults);
  double sum[kMaxCommands] = {0};
  int failures[kMaxCommands] = {0};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, argv[2], O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < ncmd; ++k) {
      int c = (i + k) % ncmd;
      double t0 = now_us();
      pid_t pid;
      if (posix_spawn(&pid, cmds[c][0], &fa, NULL, cmds[c], environ) != 0) {
        perror("posix_spawn");
        return 1;
      }
      int status;
      struct rusage ru;
      wait4(pid, &status, 0, &ru);
      double t = now_us() - t0;
      wall[c * n + i] = t;
      cpu[c * n + i] = tv_us(ru.ru_utime) + tv_us(ru.ru_stime);
      faults[c * n + i] = (double)(ru.ru_minflt + ru.ru_majflt);
      sum[c] += t;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures[c];
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  for (int c = 0; c < ncmd; ++c) {
    qsort(wall + c * n, (size_t)n, sizeof *wall, cmp);
    qsort(cpu + c * n, (size_t)n, sizeof *cpu, cmp);
    qsort(faults + c * n, (size_t)n, sizeof *faults, cmp);
    printf("%.0f %.0f %d %.0f %.0f\n", wall[c * n + n / 2], sum[c] / n, failures[c], cpu[c * n + n / 2],
           faults[c * n + n / 2]);
  }
  return 0;
}
