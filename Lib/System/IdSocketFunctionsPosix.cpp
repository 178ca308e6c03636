#include "IdSocketFunctionsPosix.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "IdStack.h"
#include "Rtl/RtlException.h"

TIdSocketFunctions SocketFunctions = {
    &::socket,      &::bind,        &::connect,     &::listen,       &::accept4,  &::shutdown,
    &::close,       &::recv,        &::send,        &::getsockopt,   &::setsockopt,
    &::getsockname, &::getpeername, &::ioctl,       &::poll,         &::getaddrinfo,
    &::freeaddrinfo, &::gethostname,
};

namespace {

// Kept for the public GetLastSocketError only; nothing in the library reads it.
thread_local int gLastSocketError = 0;

struct ErrnoMapping {
  int errnoValue;
  int socketError;
};

// errno onto Winsock: first the rows of the socket error list that name an
// errno (EAGAIN is EWOULDBLOCK and ENOTSUP is EOPNOTSUPP on Linux, so each
// appears once), then those that map by meaning where Linux reports an event
// under another name than Winsock.
#define VANTICK_ERRNO_ROW(name, code, errnoName, text) {errnoName, code},
#define VANTICK_NO_ERRNO_ROW(name, code, text)
constexpr ErrnoMapping kErrnoToSocketError[] = {
    VANTICK_SOCKET_ERRORS(VANTICK_ERRNO_ROW, VANTICK_NO_ERRNO_ROW, VANTICK_NO_ERRNO_ROW)
    // A send after shutdown: Winsock says WSAESHUTDOWN, Linux EPIPE.
    {EPIPE, Id_WSAESHUTDOWN},
    // The system-wide descriptor table is full: Winsock has one code for both.
    {ENFILE, Id_WSAEMFILE},
    // Winsock reports a socket call without memory as WSAENOBUFS.
    {ENOMEM, Id_WSAENOBUFS},
    {EPERM, Id_WSAEACCES},
};
#undef VANTICK_NO_ERRNO_ROW
#undef VANTICK_ERRNO_ROW

// The failure of a call, from the errno that it left.
TIdSocketResult Failure(int errnoValue) {
  const int code = SocketErrorFromErrno(errnoValue);
  gLastSocketError = code;
  return {-1, code};
}

TIdSocketResult Failure(int, int code) {
  gLastSocketError = code;
  return {-1, code};
}

// Runs a table entry; a -1 comes back with errno's Winsock code, read before
// anything else can touch errno.
template <typename Result, typename... Params, typename... Args>
TIdSocketResult Call(Result (*function)(Params...), Args... args) {
  const Result result = function(args...);
  if (result == -1) return Failure(errno);
  return {static_cast<int>(result), 0};
}

using Clock = std::chrono::steady_clock;

}  // namespace

int SocketErrorFromErrno(int errnoValue) {
  for (const auto& row : kErrnoToSocketError) {
    if (row.errnoValue == errnoValue) return row.socketError;
  }
  return errnoValue;
}

int GetLastSocketError() { return gLastSocketError; }

void SetLastSocketError(int code) { gLastSocketError = code; }

int AddressInfoErrorToSocketError(int code, int systemError) {
  switch (code) {
    case EAI_ADDRFAMILY: return 0;
    case EAI_AGAIN: return Id_WSATRY_AGAIN;
    case EAI_BADFLAGS: return Id_WSAEINVAL;
    case EAI_FAIL: return Id_WSANO_RECOVERY;
    case EAI_FAMILY: return Id_WSAEAFNOSUPPORT;
    case EAI_MEMORY: return Id_WSA_NOT_ENOUGH_MEMORY;
    case EAI_NODATA: return Id_WSANO_DATA;
    case EAI_NONAME: return Id_WSAHOST_NOT_FOUND;
    case EAI_SERVICE: return Id_WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE: return Id_WSAESOCKTNOSUPPORT;
    case EAI_SYSTEM: throw EOSError::ForCode(systemError);
    default: return code;
  }
}

namespace IdPosixSocket {

TIdSocketResult Socket(int domain, int type, int protocol) {
  return Call(SocketFunctions.socket, domain, type, protocol);
}

TIdSocketResult Bind(int fd, const sockaddr* address, socklen_t length) {
  return Call(SocketFunctions.bind, fd, address, length);
}

TIdSocketResult Connect(int fd, const sockaddr* address, socklen_t length) {
  if (SocketFunctions.connect(fd, address, length) == 0) return {0, 0};
  const int failure = errno;
  if (failure != EINTR) return Failure(failure);
  // The attempt goes on without us: wait until the socket becomes writable
  // (connected or failed), then ask it how the attempt ended.
  pollfd entry{fd, POLLOUT, 0};
  if (const TIdSocketResult waited = Poll(&entry, 1, -1); waited.Failed()) return waited;
  int outcome = 0;
  socklen_t outcomeLength = sizeof outcome;
  if (const TIdSocketResult asked = GetSockOpt(fd, SOL_SOCKET, SO_ERROR, &outcome, &outcomeLength);
      asked.Failed()) {
    return asked;
  }
  if (outcome != 0) return Failure(outcome);
  // No pending error can also mean that the attempt was cut short by a
  // shutdown; only a peer address proves a connection.
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  const TIdSocketResult named = GetPeerName(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  return named.Failed() ? named : TIdSocketResult{0, 0};
}

TIdSocketResult StartConnect(int fd, const sockaddr* address, socklen_t length) {
  if (SocketFunctions.connect(fd, address, length) == 0) return {0, 0};
  const int failure = errno;
  if (failure == EINPROGRESS || failure == EINTR) return {1, 0};
  return Failure(failure);
}

TIdSocketResult WaitConnect(int fd, int timeoutMs) {
  pollfd entry{fd, POLLOUT, 0};
  const TIdSocketResult ready = Poll(&entry, 1, timeoutMs);
  if (ready.result <= 0) return ready;
  // Writable without an error or a hang-up is a connection; only a failed
  // attempt costs the question for its outcome.
  if ((entry.revents & (POLLERR | POLLHUP)) == 0) return {1, 0};
  int outcome = 0;
  socklen_t outcomeLength = sizeof outcome;
  if (const TIdSocketResult asked = GetSockOpt(fd, SOL_SOCKET, SO_ERROR, &outcome, &outcomeLength);
      asked.Failed()) {
    return asked;
  }
  // A hang-up with no error left: the attempt ended without a connection.
  return Failure(outcome != 0 ? outcome : ENOTCONN);
}

TIdSocketResult Listen(int fd, int backlog) { return Call(SocketFunctions.listen, fd, backlog); }

TIdSocketResult Accept(int fd, sockaddr* address, socklen_t* length, int flags) {
  return Call(SocketFunctions.accept4, fd, address, length, flags);
}

TIdSocketResult Shutdown(int fd, int how) { return Call(SocketFunctions.shutdown, fd, how); }

// No retry after EINTR: Linux has released the descriptor by then, and a
// second close could hit a descriptor that another thread just opened.
TIdSocketResult Close(int fd) { return Call(SocketFunctions.close, fd); }

TIdSocketResult Recv(int fd, void* buffer, std::size_t length, int flags) {
  return Call(SocketFunctions.recv, fd, buffer, length, flags);
}

TIdSocketResult Send(int fd, const void* buffer, std::size_t length, int flags) {
  return Call(SocketFunctions.send, fd, buffer, length, flags);
}

TIdSocketResult GetSockOpt(int fd, int level, int name, void* value, socklen_t* length) {
  return Call(SocketFunctions.getsockopt, fd, level, name, value, length);
}

TIdSocketResult SetSockOpt(int fd, int level, int name, const void* value, socklen_t length) {
  return Call(SocketFunctions.setsockopt, fd, level, name, value, length);
}

TIdSocketResult GetSockName(int fd, sockaddr* address, socklen_t* length) {
  return Call(SocketFunctions.getsockname, fd, address, length);
}

TIdSocketResult GetPeerName(int fd, sockaddr* address, socklen_t* length) {
  return Call(SocketFunctions.getpeername, fd, address, length);
}

TIdSocketResult SetNonBlocking(int fd, bool nonBlocking) {
  int argument = nonBlocking ? 1 : 0;
  const int result = SocketFunctions.ioctl(fd, FIONBIO, &argument);
  if (result == -1) return Failure(errno);
  return {result, 0};
}

TIdSocketResult Poll(pollfd* fds, nfds_t count, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  int waitMs = timeoutMs;
  for (;;) {
    const int result = SocketFunctions.poll(fds, count, waitMs);
    if (result >= 0) {
      for (nfds_t i = 0; i < count; ++i) {
        if ((fds[i].revents & POLLNVAL) != 0) return Failure(0, Id_WSAENOTSOCK);
      }
      return {result, 0};
    }
    const int failure = errno;
    if (failure != EINTR) return Failure(failure);
    if (timeoutMs < 0) continue;
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    waitMs = remaining > 0 ? static_cast<int>(remaining) : 0;
  }
}

TIdSocketResult GetAddrInfo(const char* node, const char* service, const addrinfo* hints,
                            addrinfo** result) {
  const int code = SocketFunctions.getaddrinfo(node, service, hints, result);
  return {code, code == EAI_SYSTEM ? errno : 0};
}

void FreeAddrInfo(addrinfo* list) { SocketFunctions.freeaddrinfo(list); }

TIdSocketResult GetHostName(char* name, std::size_t length) {
  return Call(SocketFunctions.gethostname, name, length);
}

}  // namespace IdPosixSocket
