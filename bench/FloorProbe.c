/* The floor that bench/compare measures vantick against: the least a TCP
 * probe can do. Per probe: a non-blocking socket, connect, poll for the end
 * (2000 ms at most), the outcome, close, one line; then it waits out the
 * spacing. Nothing else: no name lookup, no options, no bind.
 *
 *   floor_probe <IPv4 address> <port> <probes> <spacing ms> [ports]
 *
 * Writes one line per probe: "reply <ns>", "refused <ns>", "timeout <ns>" or
 * "error <errno>", where <ns> is the span from just before connect to just
 * after its end was seen, on the monotonic clock. With "ports", a reply line
 * also gives the local port ("reply <ns> <port>"), for matching a capture;
 * that costs a getsockname outside the span. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static long long Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: floor_probe <IPv4 address> <port> <probes> <spacing ms> [ports]\n");
    return 2;
  }
  struct sockaddr_in target = {0};
  target.sin_family = AF_INET;
  target.sin_port = htons((unsigned short)atoi(argv[2]));
  if (inet_pton(AF_INET, argv[1], &target.sin_addr) != 1) {
    fprintf(stderr, "floor_probe: not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  const int probes = atoi(argv[3]);
  const long long spacing = atoll(argv[4]) * 1000000LL;
  const int ports = argc == 6;
  setvbuf(stdout, NULL, _IOLBF, 0);

  for (int i = 0; i < probes; ++i) {
    const long long start = Now();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) {
      printf("error %d\n", errno);
      return 1;
    }
    int outcome = 0;
    long long span = 0;
    const long long connectStart = Now();
    if (connect(fd, (struct sockaddr*)&target, sizeof target) == -1) outcome = errno;
    if (outcome == EINPROGRESS) {
      struct pollfd entry = {fd, POLLOUT, 0};
      const int ready = poll(&entry, 1, 2000);
      span = Now() - connectStart;
      if (ready == 0) {
        outcome = ETIMEDOUT;
      } else if ((entry.revents & (POLLERR | POLLHUP)) != 0) {
        socklen_t length = sizeof outcome;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &outcome, &length);
      } else {
        outcome = 0;
      }
    } else {
      span = Now() - connectStart;
    }
    struct sockaddr_in local = {0};
    socklen_t localLength = sizeof local;
    if (ports && outcome == 0) getsockname(fd, (struct sockaddr*)&local, &localLength);
    close(fd);
    if (outcome == 0 && ports) {
      printf("reply %lld %u\n", span, (unsigned)ntohs(local.sin_port));
    } else if (outcome == 0) {
      printf("reply %lld\n", span);
    } else if (outcome == ECONNREFUSED) {
      printf("refused %lld\n", span);
    } else if (outcome == ETIMEDOUT) {
      printf("timeout %lld\n", span);
    } else {
      printf("error %d\n", outcome);
    }
    const long long next = start + spacing;
    const long long left = next - Now();
    if (i + 1 < probes && left > 0) {
      struct timespec pause = {left / 1000000000LL, left % 1000000000LL};
      nanosleep(&pause, NULL);
    }
  }
  return 0;
}
