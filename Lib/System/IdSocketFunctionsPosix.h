// The operating system's socket functions on POSIX, and the one place that
// reads errno.
//
// SocketFunctions is a table of function pointers with the C library's own
// signatures, bound to the C library when the program starts. Tests replace
// single entries to produce failures that a real peer cannot produce on
// demand; they swap entries only while no other thread calls through the
// table, and put them back afterwards (tests/support/ScopedSocketFunction.h).
//
// The stack never calls the table directly: it calls the socket calls of
// IdSocketCall (posix/IdSocketTypes.h, defined in this unit's source), each of
// which makes its table call and, when it fails, turns errno at once into a
// Winsock error number that it returns with the result. Above those calls no
// code sees an errno value.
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
// outside the library that pass bare results around; the socket calls keep it
// up to date, but the library itself takes the code from their results.
int GetLastSocketError();
void SetLastSocketError(int code);

// A getaddrinfo result as a socket error: the EAI_* values by meaning onto
// 11001 (no such name), 11002, 11003, 11004, 10047, 8, 10109, 10044, 10022
// and 0 (EAI_ADDRFAMILY); 0 and unknown values pass unchanged. EAI_SYSTEM
// raises EOSError for `systemError`, the errno that the failed lookup left
// (IdSocketCall::GetAddrInfo returns it with the result).
int AddressInfoErrorToSocketError(int code, int systemError = 0);
