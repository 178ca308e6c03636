#include "IdSocketFunctionsPosix.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>

#include "IdSocketTypes.h"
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

namespace IdSocketCall {

TIdNewSocket CreateSocket(int family, int socketType, int protocol) {
  const TIdSocketResult made =
      Call(SocketFunctions.socket, family, socketType | SOCK_CLOEXEC, protocol);
  if (made.Failed()) return {Id_INVALID_SOCKET, made.error};
  return {static_cast<TIdStackSocketHandle>(made.result), 0};
}

TIdSocketResult Bind(TIdStackSocketHandle handle, const sockaddr* address,
                     TIdSocketAddressLength length) {
  return Call(SocketFunctions.bind, Descriptor(handle), address, length);
}

TIdSocketResult Connect(TIdStackSocketHandle handle, const sockaddr* address,
                        TIdSocketAddressLength length) {
  const int fd = Descriptor(handle);
  if (SocketFunctions.connect(fd, address, length) == 0) return {0, 0};
  const int failure = errno;
  if (failure != EINTR) return Failure(failure);
  // The attempt goes on without us: wait until the socket becomes writable
  // (connected or failed), then ask it how the attempt ended.
  pollfd entry{fd, POLLOUT, 0};
  if (const TIdSocketResult waited = Poll(&entry, 1, -1); waited.Failed()) return waited;
  int outcome = 0;
  socklen_t outcomeLength = sizeof outcome;
  if (const TIdSocketResult asked = Call(SocketFunctions.getsockopt, fd, SOL_SOCKET, SO_ERROR,
                                         &outcome, &outcomeLength);
      asked.Failed()) {
    return asked;
  }
  if (outcome != 0) return Failure(outcome);
  // No pending error can also mean that the attempt was cut short by a
  // shutdown; only a peer address proves a connection.
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  const TIdSocketResult named =
      GetPeerName(handle, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  return named.Failed() ? named : TIdSocketResult{0, 0};
}

TIdSocketResult StartConnect(TIdStackSocketHandle handle, const sockaddr* address,
                             TIdSocketAddressLength length) {
  if (SocketFunctions.connect(Descriptor(handle), address, length) == 0) return {0, 0};
  const int failure = errno;
  if (failure == EINPROGRESS || failure == EINTR) return {1, 0};
  return Failure(failure);
}

TIdSocketResult WaitConnect(TIdStackSocketHandle handle, int timeoutMs) {
  const int fd = Descriptor(handle);
  pollfd entry{fd, POLLOUT, 0};
  const TIdSocketResult ready = Poll(&entry, 1, timeoutMs);
  if (ready.result <= 0) return ready;
  // Writable without an error or a hang-up is a connection; only a failed
  // attempt costs the question for its outcome.
  if ((entry.revents & (POLLERR | POLLHUP)) == 0) return {1, 0};
  int outcome = 0;
  socklen_t outcomeLength = sizeof outcome;
  if (const TIdSocketResult asked = Call(SocketFunctions.getsockopt, fd, SOL_SOCKET, SO_ERROR,
                                         &outcome, &outcomeLength);
      asked.Failed()) {
    return asked;
  }
  // A hang-up with no error left: the attempt ended without a connection.
  return Failure(outcome != 0 ? outcome : ENOTCONN);
}

TIdSocketResult Listen(TIdStackSocketHandle handle, int backlog) {
  return Call(SocketFunctions.listen, Descriptor(handle), backlog);
}

TIdNewSocket Accept(TIdStackSocketHandle handle, sockaddr* address,
                    TIdSocketAddressLength* length) {
  const TIdSocketResult accepted =
      Call(SocketFunctions.accept4, Descriptor(handle), address, length, SOCK_CLOEXEC);
  if (accepted.Failed()) return {Id_INVALID_SOCKET, accepted.error};
  return {static_cast<TIdStackSocketHandle>(accepted.result), 0};
}

TIdSocketResult Shutdown(TIdStackSocketHandle handle, int how) {
  return Call(SocketFunctions.shutdown, Descriptor(handle), how);
}

TIdSocketResult Close(TIdStackSocketHandle handle) {
  return Call(SocketFunctions.close, Descriptor(handle));
}

TIdSocketResult Receive(TIdStackSocketHandle handle, void* buffer, int length, int flags) {
  const auto size = static_cast<std::size_t>(std::max(length, 0));
  return Call(SocketFunctions.recv, Descriptor(handle), buffer, size, flags);
}

TIdSocketResult Send(TIdStackSocketHandle handle, const void* buffer, int length, int flags) {
  const auto size = static_cast<std::size_t>(std::max(length, 0));
  return Call(SocketFunctions.send, Descriptor(handle), buffer, size, flags | MSG_NOSIGNAL);
}

TIdSocketResult GetOption(TIdStackSocketHandle handle, int level, int name, void* value,
                          int& length) {
  auto size = static_cast<socklen_t>(length);
  const TIdSocketResult result =
      Call(SocketFunctions.getsockopt, Descriptor(handle), level, name, value, &size);
  length = static_cast<int>(size);
  return result;
}

TIdSocketResult SetOption(TIdStackSocketHandle handle, int level, int name, const void* value,
                          int length) {
  return Call(SocketFunctions.setsockopt, Descriptor(handle), level, name, value,
              static_cast<socklen_t>(length));
}

TIdSocketResult GetSockName(TIdStackSocketHandle handle, sockaddr* address,
                            TIdSocketAddressLength* length) {
  return Call(SocketFunctions.getsockname, Descriptor(handle), address, length);
}

TIdSocketResult GetPeerName(TIdStackSocketHandle handle, sockaddr* address,
                            TIdSocketAddressLength* length) {
  return Call(SocketFunctions.getpeername, Descriptor(handle), address, length);
}

TIdSocketResult SetNonBlocking(TIdStackSocketHandle handle, bool nonBlocking) {
  int argument = nonBlocking ? 1 : 0;
  const int result = SocketFunctions.ioctl(Descriptor(handle), FIONBIO, &argument);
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

TIdSocketResult GetHostName(char* name, int length) {
  return Call(SocketFunctions.gethostname, name, static_cast<std::size_t>(length));
}

}  // namespace IdSocketCall
