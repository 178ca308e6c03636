// The loopback peers' sockets on Windows: Winsock, linked directly, so that
// the peers share nothing with the run-time binding under test.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "PeerSockets.h"

namespace peer_sockets {

namespace {

[[noreturn]] void Fail(const char* call, int code) {
  throw std::runtime_error(std::string("loopback peer: ") + call + ": Winsock error " +
                           std::to_string(code));
}

[[noreturn]] void Fail(const char* call) { Fail(call, WSAGetLastError()); }

// The test program's own start of the socket library, once, for the life of
// the process; the library under test starts it separately.
void EnsureStarted() {
  static const int result = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (result != 0) Fail("WSAStartup", result);
}

SOCKET Handle(PeerSocket socket) { return static_cast<SOCKET>(socket); }

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

enum class Readiness { TimedOut, Ready, Failed };

// Waits until `socket` is readable (or, with `forWriting`, writable) or has
// failed. select rather than WSAPoll: older WSAPoll never reports a failed
// connect.
Readiness WaitFor(SOCKET socket, bool forWriting, int timeoutMs) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(socket, &ready);
  FD_SET(socket, &failed);
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int count = ::select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr,
                             &failed, &limit);
  if (count == SOCKET_ERROR) Fail("select");
  if (count == 0) return Readiness::TimedOut;
  return FD_ISSET(socket, &failed) ? Readiness::Failed : Readiness::Ready;
}

}  // namespace

PeerSocket OpenBoundLoopback(std::uint16_t& port, PeerFamily family) {
  EnsureStarted();
  const bool v6 = family == PeerFamily::IPv6;
  const SOCKET socket = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) Fail("socket");
  sockaddr_storage storage{};
  int length = 0;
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
  if (::bind(socket, reinterpret_cast<sockaddr*>(&storage), length) == SOCKET_ERROR) {
    const int code = WSAGetLastError();
    ::closesocket(socket);
    Fail("bind", code);
  }
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length) == SOCKET_ERROR) {
    const int code = WSAGetLastError();
    ::closesocket(socket);
    Fail("getsockname", code);
  }
  port = ntohs(v6 ? reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port
                  : reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  return static_cast<PeerSocket>(socket);
}

void StartListening(PeerSocket listener, int backlog) {
  if (::listen(Handle(listener), backlog) == SOCKET_ERROR) Fail("listen");
}

PeerSocket AcceptWithin(PeerSocket listener, int timeoutMs) {
  if (WaitFor(Handle(listener), false, timeoutMs) != Readiness::Ready) return kNoSocket;
  const SOCKET accepted = ::accept(Handle(listener), nullptr, nullptr);
  if (accepted == INVALID_SOCKET) {
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK || code == WSAEINTR || code == WSAECONNRESET ||
        code == WSAECONNABORTED) {
      return kNoSocket;
    }
    Fail("accept", code);
  }
  return static_cast<PeerSocket>(accepted);
}

bool SendAll(PeerSocket socket, const std::uint8_t* bytes, std::size_t length) {
  while (length > 0) {
    const int chunk = static_cast<int>(length > 65536 ? 65536 : length);
    const int sent = ::send(Handle(socket), reinterpret_cast<const char*>(bytes), chunk, 0);
    if (sent == SOCKET_ERROR) return false;
    bytes += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

void SetResetOnClose(PeerSocket socket) {
  const linger abortive{1, 0};
  if (::setsockopt(Handle(socket), SOL_SOCKET, SO_LINGER,
                   reinterpret_cast<const char*>(&abortive), sizeof abortive) == SOCKET_ERROR) {
    Fail("setsockopt(SO_LINGER)");
  }
}

void ClosePeerSocket(PeerSocket socket) {
  if (socket != kNoSocket) ::closesocket(Handle(socket));
}

PeerSocket StartConnect(std::uint16_t port) {
  EnsureStarted();
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) Fail("socket");
  u_long nonBlocking = 1;
  if (::ioctlsocket(socket, FIONBIO, &nonBlocking) == SOCKET_ERROR) {
    const int code = WSAGetLastError();
    ::closesocket(socket);
    Fail("ioctlsocket(FIONBIO)", code);
  }
  const sockaddr_in address = Loopback(port);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
          SOCKET_ERROR &&
      WSAGetLastError() != WSAEWOULDBLOCK) {
    const int code = WSAGetLastError();
    ::closesocket(socket);
    Fail("connect", code);
  }
  return static_cast<PeerSocket>(socket);
}

bool WaitConnected(PeerSocket socket, int timeoutMs) {
  if (WaitFor(Handle(socket), true, timeoutMs) != Readiness::Ready) return false;
  int error = 0;
  int length = sizeof error;
  return ::getsockopt(Handle(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                      &length) == 0 &&
         error == 0;
}

}  // namespace peer_sockets
