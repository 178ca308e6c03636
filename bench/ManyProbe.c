/* The floor that bench/many-targets measures vantick's many-targets form
 * against: the least a prober of many targets can do, on one thread with
 * epoll. It takes the part of vantick's command line that the bench uses, so
 * that the bench can run either program the same way:
 *
 *   many_probe --json -i <seconds> -c <count> [-w <ms>] <IPv4>:<port>...
 *   many_probe --json -i <seconds> -c <count> [-w <ms>] <IPv4> <port>
 *
 * Every target gets <count> probes, one every <seconds>, and the targets'
 * first starts are spread evenly over the first interval, in the order
 * given: target j of N starts at j/N of the interval, then once an interval.
 * The schedule is fixed in advance (start to start), and a start that finds
 * its target's previous probe still running waits for its end: every target
 * gets all its probes.
 *
 * Per probe: a non-blocking socket, a clock reading, connect, epoll for the
 * completion (one CLOCK_MONOTONIC reading per batch of events, as a reactor
 * takes it), SO_ERROR for the outcome, close, and one line written to
 * standard output with one write. The lines are vantick's JSON probe lines
 * cut to what the bench reads: seq (from 1, per target), time (the start,
 * wall clock, microseconds), host, port, outcome and connect_ms. At the end,
 * one summary line per target in the order given, then a totals line. The
 * exit code is 0 when every target got a reply, 1 otherwise, 2 for a usage
 * error. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#define kTimerToken UINT32_MAX

typedef struct {
  struct sockaddr_in address;
  const char* host;  // as typed, without the port
  unsigned port;
  int fd;            // -1 when no probe runs
  int waiting;       // starts that came due while the previous probe ran
  long long monoStart;
  long long wallStartUs;
  int sequence;
  int probes;
  int replies;
} Target;

static volatile sig_atomic_t gStop = 0;

static void Stop(int signo) {
  (void)signo;
  gStop = 1;
}

static long long Now(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void WriteAll(const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(STDOUT_FILENO, text, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    length -= (size_t)n;
  }
}

static int Usage(const char* problem) {
  fprintf(stderr, "many_probe: %s\n", problem);
  fprintf(stderr,
          "usage: many_probe --json -i <seconds> -c <count> [-w <ms>] <IPv4>:<port>...\n"
          "       many_probe --json -i <seconds> -c <count> [-w <ms>] <IPv4> <port>\n");
  return 2;
}

static int ParseTarget(char* text, const char* portText, Target* target) {
  memset(target, 0, sizeof *target);
  target->fd = -1;
  if (portText == NULL) {
    char* colon = strrchr(text, ':');
    if (colon == NULL) return 0;
    *colon = '\0';
    portText = colon + 1;
  }
  char* end = NULL;
  const long port = strtol(portText, &end, 10);
  if (*portText == '\0' || *end != '\0' || port < 1 || port > 65535) return 0;
  target->host = text;
  target->port = (unsigned)port;
  target->address.sin_family = AF_INET;
  target->address.sin_port = htons((unsigned short)port);
  return inet_pton(AF_INET, text, &target->address.sin_addr) == 1;
}

// The probe's end, seen at `now` (monotonic), with its outcome: an errno
// value, 0 for a reply, or -1 to read it from SO_ERROR.
static void Finish(Target* target, long long now, int outcome) {
  if (outcome == -1) {
    socklen_t length = sizeof outcome;
    if (getsockopt(target->fd, SOL_SOCKET, SO_ERROR, &outcome, &length) == -1) outcome = errno;
  }
  if (target->fd != -1) close(target->fd);
  target->fd = -1;
  target->probes += 1;

  char when[40];
  const time_t seconds = (time_t)(target->wallStartUs / 1000000);
  struct tm utc;
  gmtime_r(&seconds, &utc);
  strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
  char line[512];
  int length = snprintf(line, sizeof line,
                        "{\"type\":\"probe\",\"seq\":%d,\"time\":\"%s.%06lldZ\",\"host\":\"%s\",\"port\":%u,"
                        "\"address\":\"%s\",\"family\":4,",
                        target->sequence, when, target->wallStartUs % 1000000, target->host, target->port,
                        target->host);
  if (outcome == 0) {
    target->replies += 1;
    // Milliseconds to the microsecond, as vantick writes them.
    const long long us = (now - target->monoStart + 500) / 1000;
    length += snprintf(line + length, sizeof line - (size_t)length,
                       "\"outcome\":\"reply\",\"connect_ms\":%lld.%03lld}\n", us / 1000, us % 1000);
  } else if (outcome == ETIMEDOUT) {
    length += snprintf(line + length, sizeof line - (size_t)length, "\"outcome\":\"timeout\"}\n");
  } else {
    length += snprintf(line + length, sizeof line - (size_t)length,
                       "\"outcome\":\"error\",\"error_code\":%d,\"message\":\"%s\"}\n", outcome, strerror(outcome));
  }
  WriteAll(line, (size_t)length);
}

// Starts the target's next probe; 1 when it is in flight, 0 when it ended at
// once (and its line is written).
static int Start(Target* target, uint32_t index, int epoll) {
  target->wallStartUs = Now(CLOCK_REALTIME) / 1000;
  target->sequence += 1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  target->monoStart = Now(CLOCK_MONOTONIC);
  target->fd = fd;
  int outcome = 0;
  if (fd == -1) {
    outcome = errno;
  } else if (connect(fd, (struct sockaddr*)&target->address, sizeof target->address) == -1) {
    outcome = errno;
    if (outcome == EINPROGRESS) {
      struct epoll_event event = {.events = EPOLLOUT, .data.u32 = index};
      if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0) return 1;
      outcome = errno;
    }
  }
  Finish(target, Now(CLOCK_MONOTONIC), outcome);
  return 0;
}

// After a probe's end: the starts that came due meanwhile, at once.
static int Follow(Target* target, uint32_t index, int epoll) {
  while (target->waiting > 0) {
    target->waiting -= 1;
    if (Start(target, index, epoll)) return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  double intervalSeconds = 0;
  long count = 0;
  long timeoutMs = 2000;
  int json = 0;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "--json") == 0) {
      json = 1;
    } else if (strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    } else if (i + 1 < argc && strcmp(argv[i], "-i") == 0) {
      intervalSeconds = strtod(argv[++i], NULL);
    } else if (i + 1 < argc && strcmp(argv[i], "-c") == 0) {
      count = strtol(argv[++i], NULL, 10);
    } else if (i + 1 < argc && strcmp(argv[i], "-w") == 0) {
      timeoutMs = strtol(argv[++i], NULL, 10);
    } else {
      return Usage("unknown option");
    }
  }
  if (!json) return Usage("only --json output is written");
  if (intervalSeconds < 0.001 || count < 1 || timeoutMs < 1) return Usage("needs -i and -c");
  const int operands = argc - i;
  if (operands < 1) return Usage("no target");

  // The two-operand form is one target, as vantick reads it.
  const int twoOperandForm = operands == 2 && strchr(argv[i], ':') == NULL;
  const uint32_t n = twoOperandForm ? 1 : (uint32_t)operands;
  Target* targets = calloc(n, sizeof *targets);
  if (targets == NULL) return 1;
  for (uint32_t j = 0; j < n; ++j) {
    if (!ParseTarget(argv[i + j], twoOperandForm ? argv[i + 1] : NULL, &targets[j])) {
      return Usage("a target is not <IPv4>:<port>");
    }
  }

  // As many descriptors as the system lets this process have.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  struct sigaction action = {0};
  action.sa_handler = Stop;
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);

  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (epoll == -1 || timer == -1) return 1;
  struct epoll_event timerEvent = {.events = EPOLLIN, .data.u32 = kTimerToken};
  epoll_ctl(epoll, EPOLL_CTL_ADD, timer, &timerEvent);

  const long long interval = (long long)(intervalSeconds * 1e9 + 0.5);
  const long long limitNs = timeoutMs * 1000000LL;
  const long long origin = Now(CLOCK_MONOTONIC);
  const long long total = (long long)n * count;
  long long next = 0;   // the next start in the schedule: target next % n, round next / n
  long long armed = -1;  // the start the timer is set for
  long long inFlight = 0;
  long long lastScan = origin;
  struct epoll_event events[1024];

  while (!gStop && (next < total || inFlight > 0)) {
    // The starts that are due, then the timer for the next one.
    for (;;) {
      if (next >= total) break;
      const long long due = origin + (next / n) * interval + (long long)(next % n) * interval / n;
      if (due > Now(CLOCK_MONOTONIC)) {
        if (armed != next) {
          struct itimerspec at = {{0, 0}, {due / 1000000000LL, due % 1000000000LL}};
          timerfd_settime(timer, TFD_TIMER_ABSTIME, &at, NULL);
          armed = next;
        }
        break;
      }
      const uint32_t j = (uint32_t)(next % n);
      if (targets[j].fd != -1) {
        targets[j].waiting += 1;
      } else {
        inFlight += Start(&targets[j], j, epoll);
      }
      next += 1;
    }
    if (next >= total && inFlight == 0) break;
    const int ready = epoll_wait(epoll, events, 1024, inFlight > 0 ? 100 : -1);
    const long long now = Now(CLOCK_MONOTONIC);
    for (int e = 0; e < ready; ++e) {
      const uint32_t j = events[e].data.u32;
      if (j == kTimerToken) {
        uint64_t expirations;
        const ssize_t drained = read(timer, &expirations, sizeof expirations);
        (void)drained;
        armed = -1;
        continue;
      }
      Finish(&targets[j], now, -1);
      inFlight -= 1;
      inFlight += Follow(&targets[j], j, epoll);
    }
    // Time-outs only once every completion that is ready has been taken: a
    // prober that fell behind must not call a queued reply a time-out.
    if (ready < 1024 && inFlight > 0 && now - lastScan >= 100000000LL) {
      lastScan = now;
      for (uint32_t j = 0; j < n; ++j) {
        if (targets[j].fd != -1 && now - targets[j].monoStart >= limitNs) {
          Finish(&targets[j], now, ETIMEDOUT);
          inFlight -= 1;
          inFlight += Follow(&targets[j], j, epoll);
        }
      }
    }
  }

  long long probes = 0, replies = 0, answered = 0;
  char line[512];
  for (uint32_t j = 0; j < n; ++j) {
    if (targets[j].fd != -1) close(targets[j].fd);
    probes += targets[j].probes;
    replies += targets[j].replies;
    answered += targets[j].replies > 0;
    const int length = snprintf(line, sizeof line,
                                "{\"type\":\"summary\",\"host\":\"%s\",\"port\":%u,\"probes\":%d,\"replies\":%d}\n",
                                targets[j].host, targets[j].port, targets[j].probes, targets[j].replies);
    WriteAll(line, (size_t)length);
  }
  const int length = snprintf(line, sizeof line,
                              "{\"type\":\"totals\",\"targets\":%u,\"probes\":%lld,\"replies\":%lld}\n", n, probes,
                              replies);
  WriteAll(line, (size_t)length);
  free(targets);
  return answered == (long long)n ? 0 : 1;
}
