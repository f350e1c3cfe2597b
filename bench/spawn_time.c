/* Times whole processes: starts the command N times one after another with
 * posix_spawn, each with standard input from a file (or /dev/null) and
 * standard output to /dev/null, and prints the median and mean wall time per
 * process in microseconds. The same tool times every program compared, so
 * its own overhead is common to all of them.
 *
 *   spawn_time N STDIN_FILE cmd [args...]
 */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: spawn_time N STDIN_FILE cmd [args...]\n");
    return 2;
  }
  int n = atoi(argv[1]);
  double* t = calloc((size_t)n, sizeof *t);
  double sum = 0;
  int failures = 0;
  for (int i = 0; i < n; ++i) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, argv[2], O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    double t0 = now_us();
    pid_t pid;
    if (posix_spawn(&pid, argv[3], &fa, NULL, argv + 3, environ) != 0) {
      perror("posix_spawn");
      return 1;
    }
    int status;
    waitpid(pid, &status, 0);
    t[i] = now_us() - t0;
    sum += t[i];
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    posix_spawn_file_actions_destroy(&fa);
  }
  qsort(t, (size_t)n, sizeof *t, cmp);
  printf("%.0f %.0f %d\n", t[n / 2], sum / n, failures);
  return 0;
}
