// The operating system's socket functions on POSIX, and the one place that
// reads errno.
//
// SocketFunctions is a table of function pointers with the C library's own
// signatures, bound to the C library when the program starts. Tests replace
// single entries to produce failures that a real peer cannot produce on
// demand; they swap entries only while no other thread calls through the
// table, and put them back afterwards (tests/support/ScopedSocketFunction.h).
//
// The stack never calls the table directly: it calls the wrappers in
// IdPosixSocket, which make the call and, when it fails, turn errno at once
// into a Winsock error number that they return with the result. Above this
// unit no code sees an errno value.
#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

#include "IdStack.h"

struct TIdSocketFunctions {
  int (*socket)(int domain, int type, int protocol);
  int (*bind)(int fd, const sockaddr* address, socklen_t length);
  int (*connect)(int fd, const sockaddr* address, socklen_t length);
  int (*listen)(int fd, int backlog);
  int (*accept4)(int fd, sockaddr* address, socklen_t* length, int flags);
  int (*shutdown)(int fd, int how);
  int (*close)(int fd);
  ssize_t (*recv)(int fd, void* buffer, std::size_t length, int flags);
  ssize_t (*send)(int fd, const void* buffer, std::size_t length, int flags);
  int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* length);
  int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t length);
  int (*getsockname)(int fd, sockaddr* address, socklen_t* length);
  int (*getpeername)(int fd, sockaddr* address, socklen_t* length);
  int (*ioctl)(int fd, unsigned long request, ...);
  int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
  int (*getaddrinfo)(const char* node, const char* service, const addrinfo* hints,
                     addrinfo** result);
  void (*freeaddrinfo)(addrinfo* list);
  int (*gethostname)(char* name, std::size_t length);
};

extern TIdSocketFunctions SocketFunctions;

// getaddrinfo and freeaddrinfo are part of the C library here, so the
// address-information path is always the one taken.
constexpr bool AddressInfoAvailable() { return true; }

// The Winsock error number for an errno value; a value without a
// counterpart is passed on unchanged.
int SocketErrorFromErrno(int errnoValue);

// The calling thread's last socket error (a Winsock number), for callers
// outside the library that pass bare results around; the wrappers keep it
// up to date, but the library itself takes the code from their results.
int GetLastSocketError();
void SetLastSocketError(int code);

// A getaddrinfo result as a socket error: the EAI_* values by meaning onto
// 11001 (no such name), 11002, 11003, 11004, 10047, 8, 10109, 10044, 10022
// and 0 (EAI_ADDRFAMILY); 0 and unknown values pass unchanged. EAI_SYSTEM
// raises EOSError for `systemError`, the errno that the failed lookup left
// (GetAddrInfo returns it with the result).
int AddressInfoErrorToSocketError(int code, int systemError = 0);

// The wrappers. Each calls its table entry with the same arguments and
// returns its result, with the failure's Winsock code when the result is -1.
namespace IdPosixSocket {

TIdSocketResult Socket(int domain, int type, int protocol);
TIdSocketResult Bind(int fd, const sockaddr* address, socklen_t length);
// A connect that a signal interrupts (EINTR) goes on in the kernel: the
// wrapper then waits for it to end and reports its outcome (SO_ERROR), so a
// signal never turns into 10004.
TIdSocketResult Connect(int fd, const sockaddr* address, socklen_t length);
// The start of a connect on a non-blocking socket: 0 when connected at
// once, 1 while the attempt goes on (EINPROGRESS, or EINTR, after which the
// attempt goes on as well), -1 on failure.
TIdSocketResult StartConnect(int fd, const sockaddr* address, socklen_t length);
// Waits up to `timeoutMs` (negative: without limit) for a started connect
// to end: 1 once connected, 0 while it goes on, -1 with the attempt's own
// failure. Reading that failure clears it from the socket; a reset
// refuses an attempt under way (ECONNREFUSED), so ECONNRESET and EPIPE mean
// that the handshake was done and the peer went away after it.
TIdSocketResult WaitConnect(int fd, int timeoutMs);
TIdSocketResult Listen(int fd, int backlog);
TIdSocketResult Accept(int fd, sockaddr* address, socklen_t* length, int flags);
TIdSocketResult Shutdown(int fd, int how);
TIdSocketResult Close(int fd);
// Bytes, at most INT_MAX (the callers ask for an int's worth).
TIdSocketResult Recv(int fd, void* buffer, std::size_t length, int flags);
TIdSocketResult Send(int fd, const void* buffer, std::size_t length, int flags);
TIdSocketResult GetSockOpt(int fd, int level, int name, void* value, socklen_t* length);
TIdSocketResult SetSockOpt(int fd, int level, int name, const void* value, socklen_t length);
TIdSocketResult GetSockName(int fd, sockaddr* address, socklen_t* length);
TIdSocketResult GetPeerName(int fd, sockaddr* address, socklen_t* length);
TIdSocketResult SetNonBlocking(int fd, bool nonBlocking);
// Waits up to `timeoutMs` (negative: without limit). A signal restarts the
// wait with the time that remains. A descriptor that is not open
// (POLLNVAL) fails the call with 10038, as select does on Windows.
TIdSocketResult Poll(pollfd* fds, nfds_t count, int timeoutMs);
// getaddrinfo's own result (0 or an EAI_* value); for EAI_SYSTEM `error` is
// the errno that it left, for AddressInfoErrorToSocketError.
TIdSocketResult GetAddrInfo(const char* node, const char* service, const addrinfo* hints,
                            addrinfo** result);
void FreeAddrInfo(addrinfo* list);
TIdSocketResult GetHostName(char* name, std::size_t length);

}  // namespace IdPosixSocket
