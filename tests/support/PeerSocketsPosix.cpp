#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "PeerSockets.h"

namespace peer_sockets {

namespace {

[[noreturn]] void Fail(const char* call) {
  throw std::runtime_error(std::string("loopback peer: ") + call + ": " + std::strerror(errno));
}

int Fd(PeerSocket socket) { return static_cast<int>(socket); }

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

PeerSocket OpenBoundLoopback(std::uint16_t& port, PeerFamily family) {
  const bool v6 = family == PeerFamily::IPv6;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) Fail("socket");
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr.s6_addr[15] = 1;  // ::1
    std::memcpy(&storage, &address, sizeof address);
    length = sizeof address;
  } else {
    const sockaddr_in address = Loopback(0);
    std::memcpy(&storage, &address, sizeof address);
    length = sizeof address;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == -1) {
    ::close(fd);
    Fail("bind");
  }
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == -1) {
    ::close(fd);
    Fail("getsockname");
  }
  port = ntohs(v6 ? reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port
                  : reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  return fd;
}

void StartListening(PeerSocket listener, int backlog) {
  if (::listen(Fd(listener), backlog) == -1) Fail("listen");
}

PeerSocket AcceptWithin(PeerSocket listener, int timeoutMs) {
  pollfd entry{Fd(listener), POLLIN, 0};
  const int ready = ::poll(&entry, 1, timeoutMs);
  if (ready == -1 && errno != EINTR) Fail("poll");
  if (ready <= 0) return kNoSocket;
  const int fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd == -1) {
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return kNoSocket;
    Fail("accept4");
  }
  return fd;
}

bool SendAll(PeerSocket socket, const std::uint8_t* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t sent = ::send(Fd(socket), bytes, length, MSG_NOSIGNAL);
    if (sent == -1) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

void SetResetOnClose(PeerSocket socket) {
  const linger abortive{1, 0};
  if (::setsockopt(Fd(socket), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) == -1) {
    Fail("setsockopt(SO_LINGER)");
  }
}

void ClosePeerSocket(PeerSocket socket) {
  if (socket != kNoSocket) ::close(Fd(socket));
}

PeerSocket StartConnect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd == -1) Fail("socket");
  const sockaddr_in address = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1 &&
      errno != EINPROGRESS) {
    ::close(fd);
    Fail("connect");
  }
  return fd;
}

bool WaitConnected(PeerSocket socket, int timeoutMs) {
  pollfd entry{Fd(socket), POLLOUT, 0};
  if (::poll(&entry, 1, timeoutMs) <= 0) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace peer_sockets
