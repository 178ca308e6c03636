// The loopback peers' sockets on a POSIX system.
#include <poll.h>

#include "PeerSocketsSystem.h"

namespace peer_sockets::native {

Socket OpenStream(int family, Blocking blocking) {
  // Close-on-exec is set in the same call that creates the socket, so no child spawned by another
  // thread can inherit it in between.
  const int flags = SOCK_STREAM | SOCK_CLOEXEC | (blocking == Blocking::No ? SOCK_NONBLOCK : 0);
  const Socket socket = ::socket(family, flags, 0);
  if (socket == kInvalidSocket) Fail("socket", LastError());
  return socket;
}

Readiness WaitFor(Socket socket, Direction direction, int timeoutMs) {
  pollfd entry{socket, static_cast<short>(direction == Direction::Read ? POLLIN : POLLOUT), 0};
  // Failed is not returned here: an error or hang-up also makes the count positive, so it comes
  // back as Ready.
  const int ready = ::poll(&entry, 1, timeoutMs);
  if (ready == -1 && errno != EINTR) Fail("poll", LastError());
  // A failed connect shows as ready to write; its SO_ERROR tells.
  return ready > 0 ? Readiness::Ready : Readiness::TimedOut;
}

// On Linux an accepted socket takes no flags from its listener, so close-on-exec is requested
// again.
Socket AcceptOne(Socket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

bool AcceptFailureIsTransient(int code) { return code == EAGAIN || code == EINTR || code == ECONNABORTED; }

bool ConnectInProgress(int code) { return code == EINPROGRESS; }

long SendSome(Socket socket, const std::uint8_t* bytes, std::size_t length) {
  return ::send(socket, bytes, length, MSG_NOSIGNAL);
}

// EAGAIN is not transient here, so a full buffer on a non-blocking socket counts as failure.
bool SendFailureIsTransient(int code) { return code == EINTR; }

}  // namespace peer_sockets::native
