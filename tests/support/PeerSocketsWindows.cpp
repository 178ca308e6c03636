// The loopback peers' sockets on Windows: Winsock, linked directly, so that
// the peers share nothing with the run-time binding under test.
#include "PeerSocketsSystem.h"

namespace peer_sockets::native {

namespace {

// The test program's own start of the socket library, once, for the life of
// the process; the library under test starts it separately.
void EnsureStarted() {
  static const int result = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (result != 0) Fail("WSAStartup", result);
}

}  // namespace

Socket OpenStream(int family, Blocking blocking) {
  EnsureStarted();
  const Socket socket = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (socket == kInvalidSocket) Fail("socket", LastError());
  u_long nonBlocking = 1;
  if (blocking == Blocking::No && ::ioctlsocket(socket, FIONBIO, &nonBlocking) == kCallFailed) {
    const int code = LastError();
    Close(socket);
    Fail("ioctlsocket(FIONBIO)", code);
  }
  return socket;
}

// select rather than WSAPoll: older WSAPoll never reports a failed connect.
Readiness WaitFor(Socket socket, Direction direction, int timeoutMs) {
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(socket, &ready);
  FD_SET(socket, &failed);
  const bool forWriting = direction == Direction::Write;
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int count = ::select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr, &failed, &limit);
  if (count == kCallFailed) Fail("select", LastError());
  if (count == 0) return Readiness::TimedOut;
  return FD_ISSET(socket, &failed) ? Readiness::Failed : Readiness::Ready;
}

Socket AcceptOne(Socket listener) { return ::accept(listener, nullptr, nullptr); }

bool AcceptFailureIsTransient(int code) {
  return code == WSAEWOULDBLOCK || code == WSAEINTR || code == WSAECONNRESET || code == WSAECONNABORTED;
}

bool ConnectInProgress(int code) { return code == WSAEWOULDBLOCK; }

long SendSome(Socket socket, const std::uint8_t* bytes, std::size_t length) {
  const int chunk = static_cast<int>(length > 65536 ? 65536 : length);
  return ::send(socket, reinterpret_cast<const char*>(bytes), chunk, 0);
}

bool SendFailureIsTransient(int) { return false; }

}  // namespace peer_sockets::native
