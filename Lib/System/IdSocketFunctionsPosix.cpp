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

thread_local int gLastSocketError = 0;
// errno as a failed getaddrinfo left it with EAI_SYSTEM.
thread_local int gAddressInfoSystemError = 0;

struct ErrnoMapping {
  int errnoValue;
  int socketError;
};

// errno onto Winsock, row by row the codes of the socket error text table,
// matched by constant name (EINTR to WSAEINTR, ...). EAGAIN is EWOULDBLOCK
// and ENOTSUP is EOPNOTSUPP on Linux, so each appears once. The last rows map
// by meaning where Linux reports an event under another name than Winsock.
constexpr ErrnoMapping kErrnoToSocketError[] = {
    {EINTR, Id_WSAEINTR},
    {EBADF, Id_WSAEBADF},
    {EACCES, Id_WSAEACCES},
    {EFAULT, Id_WSAEFAULT},
    {EINVAL, Id_WSAEINVAL},
    {EMFILE, Id_WSAEMFILE},
    {EWOULDBLOCK, Id_WSAEWOULDBLOCK},
    {EINPROGRESS, Id_WSAEINPROGRESS},
    {EALREADY, Id_WSAEALREADY},
    {ENOTSOCK, Id_WSAENOTSOCK},
    {EDESTADDRREQ, Id_WSAEDESTADDRREQ},
    {EMSGSIZE, Id_WSAEMSGSIZE},
    {EPROTOTYPE, Id_WSAEPROTOTYPE},
    {ENOPROTOOPT, Id_WSAENOPROTOOPT},
    {EPROTONOSUPPORT, Id_WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, Id_WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, Id_WSAEOPNOTSUPP},
    {EPFNOSUPPORT, Id_WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, Id_WSAEAFNOSUPPORT},
    {EADDRINUSE, Id_WSAEADDRINUSE},
    {EADDRNOTAVAIL, Id_WSAEADDRNOTAVAIL},
    {ENETDOWN, Id_WSAENETDOWN},
    {ENETUNREACH, Id_WSAENETUNREACH},
    {ENETRESET, Id_WSAENETRESET},
    {ECONNABORTED, Id_WSAECONNABORTED},
    {ECONNRESET, Id_WSAECONNRESET},
    {ENOBUFS, Id_WSAENOBUFS},
    {EISCONN, Id_WSAEISCONN},
    {ENOTCONN, Id_WSAENOTCONN},
    {ESHUTDOWN, Id_WSAESHUTDOWN},
    {ETOOMANYREFS, Id_WSAETOOMANYREFS},
    {ETIMEDOUT, Id_WSAETIMEDOUT},
    {ECONNREFUSED, Id_WSAECONNREFUSED},
    {ELOOP, Id_WSAELOOP},
    {ENAMETOOLONG, Id_WSAENAMETOOLONG},
    {EHOSTDOWN, Id_WSAEHOSTDOWN},
    {EHOSTUNREACH, Id_WSAEHOSTUNREACH},
    {ENOTEMPTY, Id_WSAENOTEMPTY},
    // A send after shutdown: Winsock says WSAESHUTDOWN, Linux EPIPE.
    {EPIPE, Id_WSAESHUTDOWN},
    // The system-wide descriptor table is full: Winsock has one code for both.
    {ENFILE, Id_WSAEMFILE},
    // Winsock reports a socket call without memory as WSAENOBUFS.
    {ENOMEM, Id_WSAENOBUFS},
    {EPERM, Id_WSAEACCES},
};

void RecordErrno(int errnoValue) { gLastSocketError = SocketErrorFromErrno(errnoValue); }

// Runs a table entry and records errno when it returns -1. The error is
// read before anything else can touch errno.
template <typename Result, typename... Params, typename... Args>
Result Call(Result (*function)(Params...), Args... args) {
  const Result result = function(args...);
  if (result == -1) RecordErrno(errno);
  return result;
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

int AddressInfoErrorToSocketError(int code) {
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
    case EAI_SYSTEM: throw EOSError::ForCode(gAddressInfoSystemError);
    default: return code;
  }
}

namespace IdPosixSocket {

int Socket(int domain, int type, int protocol) {
  return Call(SocketFunctions.socket, domain, type, protocol);
}

int Bind(int fd, const sockaddr* address, socklen_t length) {
  return Call(SocketFunctions.bind, fd, address, length);
}

int Connect(int fd, const sockaddr* address, socklen_t length) {
  if (SocketFunctions.connect(fd, address, length) == 0) return 0;
  const int failure = errno;
  if (failure != EINTR) {
    RecordErrno(failure);
    return -1;
  }
  // The attempt goes on without us: wait until the socket becomes writable
  // (connected or failed), then ask it how the attempt ended.
  pollfd entry{fd, POLLOUT, 0};
  if (Poll(&entry, 1, -1) == -1) return -1;
  int outcome = 0;
  socklen_t outcomeLength = sizeof outcome;
  if (GetSockOpt(fd, SOL_SOCKET, SO_ERROR, &outcome, &outcomeLength) == -1) return -1;
  if (outcome != 0) {
    RecordErrno(outcome);
    return -1;
  }
  // No pending error can also mean that the attempt was cut short by a
  // shutdown; only a peer address proves a connection.
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  return GetPeerName(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == -1 ? -1 : 0;
}

int StartConnect(int fd, const sockaddr* address, socklen_t length) {
  if (SocketFunctions.connect(fd, address, length) == 0) return 0;
  const int failure = errno;
  if (failure == EINPROGRESS || failure == EINTR) return 1;
  RecordErrno(failure);
  return -1;
}

int WaitConnect(int fd, int timeoutMs) {
  pollfd entry{fd, POLLOUT, 0};
  const int ready = Poll(&entry, 1, timeoutMs);
  if (ready <= 0) return ready;
  // Writable without an error or a hang-up is a connection; only a failed
  // attempt costs the question for its outcome.
  if ((entry.revents & (POLLERR | POLLHUP)) == 0) return 1;
  int outcome = 0;
  socklen_t outcomeLength = sizeof outcome;
  if (GetSockOpt(fd, SOL_SOCKET, SO_ERROR, &outcome, &outcomeLength) == -1) return -1;
  // A hang-up with no error left: the attempt ended without a connection.
  RecordErrno(outcome != 0 ? outcome : ENOTCONN);
  return -1;
}

int Listen(int fd, int backlog) { return Call(SocketFunctions.listen, fd, backlog); }

int Accept(int fd, sockaddr* address, socklen_t* length, int flags) {
  return Call(SocketFunctions.accept4, fd, address, length, flags);
}

int Shutdown(int fd, int how) { return Call(SocketFunctions.shutdown, fd, how); }

// No retry after EINTR: Linux has released the descriptor by then, and a
// second close could hit a descriptor that another thread just opened.
int Close(int fd) { return Call(SocketFunctions.close, fd); }

ssize_t Recv(int fd, void* buffer, std::size_t length, int flags) {
  return Call(SocketFunctions.recv, fd, buffer, length, flags);
}

ssize_t Send(int fd, const void* buffer, std::size_t length, int flags) {
  return Call(SocketFunctions.send, fd, buffer, length, flags);
}

int GetSockOpt(int fd, int level, int name, void* value, socklen_t* length) {
  return Call(SocketFunctions.getsockopt, fd, level, name, value, length);
}

int SetSockOpt(int fd, int level, int name, const void* value, socklen_t length) {
  return Call(SocketFunctions.setsockopt, fd, level, name, value, length);
}

int GetSockName(int fd, sockaddr* address, socklen_t* length) {
  return Call(SocketFunctions.getsockname, fd, address, length);
}

int GetPeerName(int fd, sockaddr* address, socklen_t* length) {
  return Call(SocketFunctions.getpeername, fd, address, length);
}

int SetNonBlocking(int fd, bool nonBlocking) {
  int argument = nonBlocking ? 1 : 0;
  const int result = SocketFunctions.ioctl(fd, FIONBIO, &argument);
  if (result == -1) RecordErrno(errno);
  return result;
}

int Poll(pollfd* fds, nfds_t count, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  int waitMs = timeoutMs;
  for (;;) {
    const int result = SocketFunctions.poll(fds, count, waitMs);
    if (result >= 0) {
      for (nfds_t i = 0; i < count; ++i) {
        if ((fds[i].revents & POLLNVAL) != 0) {
          gLastSocketError = Id_WSAENOTSOCK;
          return -1;
        }
      }
      return result;
    }
    const int failure = errno;
    if (failure != EINTR) {
      RecordErrno(failure);
      return -1;
    }
    if (timeoutMs < 0) continue;
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    waitMs = remaining > 0 ? static_cast<int>(remaining) : 0;
  }
}

int GetAddrInfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  const int code = SocketFunctions.getaddrinfo(node, service, hints, result);
  if (code == EAI_SYSTEM) gAddressInfoSystemError = errno;
  return code;
}

void FreeAddrInfo(addrinfo* list) { SocketFunctions.freeaddrinfo(list); }

int GetHostName(char* name, std::size_t length) {
  return Call(SocketFunctions.gethostname, name, length);
}

}  // namespace IdPosixSocket
