/* Runs a program and writes what wait4 says of it: CPU time and peak
 * resident memory. bench/compare starts every tool through it, because a
 * child forked straight from the script would count the script's own memory
 * in its peak (Linux keeps the highest resident size across exec).
 *
 *   measured <result file> <program> [<argument>...]
 *
 * The result file gets one line: "<user µs> <system µs> <peak RSS KiB>
 * <exit status>". SIGINT and SIGTERM are passed on to the program. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile pid_t child = 0;

static void PassOn(int signo) {
  if (child > 0) kill(child, signo);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: measured <result file> <program> [<argument>...]\n");
    return 2;
  }
  struct sigaction action = {0};
  action.sa_handler = PassOn;
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);
  child = fork();
  if (child == -1) return 1;
  if (child == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  while (wait4(child, &status, 0, &usage) == -1) {
  }
  FILE* result = fopen(argv[1], "w");
  if (result == NULL) return 1;
  fprintf(result, "%lld %lld %ld %d\n",
          (long long)usage.ru_utime.tv_sec * 1000000LL + usage.ru_utime.tv_usec,
          (long long)usage.ru_stime.tv_sec * 1000000LL + usage.ru_stime.tv_usec, usage.ru_maxrss,
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  fclose(result);
  return 0;
}
