/* The peer of bench/many-targets: one listener on the wildcard address, so
 * that inside the bench's own network namespace it answers for every
 * 127.x.y.z target. It accepts every connection, so that the accept queue
 * never fills and no handshake is dropped, and keeps it open and quiet until
 * the prober closes it: a peer that closed first could be seen by the probe
 * before its connected check, and would make some replies something else.
 *
 *   accept_all <port>
 *
 * Writes "listening" on standard output once it listens; runs until a
 * signal ends it. */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: accept_all <port>\n");
    return 2;
  }
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  struct sockaddr_in any = {0};
  any.sin_family = AF_INET;
  any.sin_port = htons((unsigned short)atoi(argv[1]));
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
  if (listener == -1 || bind(listener, (struct sockaddr*)&any, sizeof any) == -1 || listen(listener, 65535) == -1 ||
      epoll == -1 || epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event) == -1) {
    perror("accept_all");
    return 1;
  }
  printf("listening\n");
  fflush(stdout);
  struct epoll_event events[256];
  for (;;) {
    const int ready = epoll_wait(epoll, events, 256, -1);
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.fd != listener) {
        // The prober's FIN (or reset): nothing is ever read, so any
        // readiness is the end.
        close(events[i].data.fd);
        continue;
      }
      for (;;) {
        const int connection = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (connection == -1) break;
        struct epoll_event end = {.events = EPOLLIN | EPOLLRDHUP, .data.fd = connection};
        if (epoll_ctl(epoll, EPOLL_CTL_ADD, connection, &end) == -1) close(connection);
      }
    }
  }
}
