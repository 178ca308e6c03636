/* The floor that bench/tls-compare measures vantick's TLS handshake against:
 * OpenSSL's own client, as `openssl s_client` drives it, with nothing else.
 * Per probe: a blocking TCP connect, then SSL_connect with the chain and the
 * address verified against the CA file, timed from the connect's end to the
 * handshake's end on the monotonic clock; then the close, one line, and the
 * spacing. The context (and the CA file read) is made once, as vantick keeps
 * its own between probes.
 *
 *   tls_floor <IPv4 address> <port> <CA file> <probes> <spacing ms>
 *
 * Writes one line per probe: "tls <connect ns> <handshake ns>", or
 * "error <text>". */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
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
  if (argc != 6) {
    fprintf(stderr, "usage: tls_floor <IPv4 address> <port> <CA file> <probes> <spacing ms>\n");
    return 2;
  }
  struct sockaddr_in target = {0};
  target.sin_family = AF_INET;
  target.sin_port = htons((unsigned short)atoi(argv[2]));
  if (inet_pton(AF_INET, argv[1], &target.sin_addr) != 1) {
    fprintf(stderr, "tls_floor: not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  const int probes = atoi(argv[4]);
  const long spacingMs = atol(argv[5]);

  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == NULL || SSL_CTX_load_verify_locations(context, argv[3], NULL) != 1) {
    fprintf(stderr, "tls_floor: cannot read %s\n", argv[3]);
    return 2;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, NULL);
  setvbuf(stdout, NULL, _IOLBF, 0);

  for (int i = 0; i < probes; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const long long started = Now();
    if (connect(fd, (struct sockaddr*)&target, sizeof target) != 0) {
      printf("error connect\n");
      close(fd);
    } else {
      const long long connected = Now();
      SSL* ssl = SSL_new(context);
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), argv[1]);
      SSL_set_fd(ssl, fd);
      const int done = SSL_connect(ssl);
      const long long handshaken = Now();
      if (done == 1) {
        printf("tls %lld %lld\n", connected - started, handshaken - connected);
      } else {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        printf("error %s\n", text);
      }
      SSL_shutdown(ssl);
      SSL_free(ssl);
      close(fd);
    }
    const struct timespec pause = {spacingMs / 1000, (spacingMs % 1000) * 1000000L};
    nanosleep(&pause, NULL);
  }
  SSL_CTX_free(context);
  return 0;
}
