// The POSIX side of the code that every BSD-style stack shares
// (IdStackBSDBase.cpp): the system's socket headers, the length type of a
// socket address, and the socket calls under the names that the shared code
// calls on every system. Each call goes straight to its entry of the OS
// function table (IdSocketFunctionsPosix.h) and, when it fails, turns errno
// at once into a Winsock error number that it returns with the result;
// above these calls no code sees an errno value. CMake puts this folder on
// the include path of a POSIX build; the Windows build finds its own file of
// the same name instead.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>

#include "IdSocketFunctionsPosix.h"
#include "IdStack.h"

using TIdSocketAddressLength = socklen_t;

// The room that getsockname, getpeername and accept get for an address.
inline constexpr TIdSocketAddressLength kAddressBufferLength = sizeof(sockaddr_storage);

// Each call takes a stack handle and returns the OS result together with
// the Winsock code of its failure. The calls are defined in
// IdSocketFunctionsPosix.cpp, next to the errno table that they share.
namespace IdSocketCall {

// Handles are descriptors; the invalid handle becomes -1, which every call
// refuses with EBADF.
inline int Descriptor(TIdStackSocketHandle handle) { return static_cast<int>(handle); }

// A new socket of the POSIX stack, always close-on-exec (see Accept);
// Id_INVALID_SOCKET on failure.
TIdNewSocket CreateSocket(int family, int socketType, int protocol);
TIdSocketResult Bind(TIdStackSocketHandle handle, const sockaddr* address,
                     TIdSocketAddressLength length);
// A connect that a signal interrupts (EINTR) goes on in the kernel: the call
// then waits for it to end and reports its outcome (SO_ERROR), so a signal
// never turns into 10004.
TIdSocketResult Connect(TIdStackSocketHandle handle, const sockaddr* address,
                        TIdSocketAddressLength length);
// The start of a connect on a non-blocking socket: 0 when connected at once,
// 1 while the attempt goes on (EINPROGRESS, or EINTR, after which the
// attempt goes on as well), -1 on failure.
TIdSocketResult StartConnect(TIdStackSocketHandle handle, const sockaddr* address,
                             TIdSocketAddressLength length);
// Waits up to `timeoutMs` (negative: without limit) for a started connect
// to end: 1 once connected, 0 while it goes on, -1 with the attempt's own
// failure. Reading that failure clears it from the socket; a reset refuses
// an attempt under way (ECONNREFUSED), so ECONNRESET and EPIPE mean that the
// handshake was done and the peer went away after it.
TIdSocketResult WaitConnect(TIdStackSocketHandle handle, int timeoutMs);
TIdSocketResult Listen(TIdStackSocketHandle handle, int backlog);
// The new socket is close-on-exec, so that a process started by the host
// never inherits it; Id_INVALID_SOCKET on failure.
TIdNewSocket Accept(TIdStackSocketHandle handle, sockaddr* address,
                    TIdSocketAddressLength* length);
TIdSocketResult Shutdown(TIdStackSocketHandle handle, int how);
// No retry after EINTR: Linux has released the descriptor by then, and a
// second close could hit a descriptor that another thread just opened.
TIdSocketResult Close(TIdStackSocketHandle handle);
// Bytes, at most `length`; a negative length asks for none.
TIdSocketResult Receive(TIdStackSocketHandle handle, void* buffer, int length, int flags);
// Always adds MSG_NOSIGNAL: a peer that has gone gives 10058, never SIGPIPE.
TIdSocketResult Send(TIdStackSocketHandle handle, const void* buffer, int length, int flags);
TIdSocketResult GetOption(TIdStackSocketHandle handle, int level, int name, void* value,
                          int& length);
TIdSocketResult SetOption(TIdStackSocketHandle handle, int level, int name, const void* value,
                          int length);
TIdSocketResult GetSockName(TIdStackSocketHandle handle, sockaddr* address,
                            TIdSocketAddressLength* length);
TIdSocketResult GetPeerName(TIdStackSocketHandle handle, sockaddr* address,
                            TIdSocketAddressLength* length);
TIdSocketResult SetNonBlocking(TIdStackSocketHandle handle, bool nonBlocking);
// Waits up to `timeoutMs` (negative: without limit). A signal restarts the
// wait with the time that remains. A descriptor that is not open (POLLNVAL)
// fails the call with 10038, as select does on Windows.
TIdSocketResult Poll(pollfd* fds, nfds_t count, int timeoutMs);
// getaddrinfo's own result, 0 or a resolver code for AddressInfoError; for
// EAI_SYSTEM `error` is the errno that the lookup left.
TIdSocketResult GetAddrInfo(const char* node, const char* service, const addrinfo* hints,
                            addrinfo** result);
// The socket error of a failed GetAddrInfo; a system failure raises EOSError
// for the errno that came with it.
inline int AddressInfoError(TIdSocketResult lookup) {
  return AddressInfoErrorToSocketError(lookup.result, lookup.error);
}
void FreeAddrInfo(addrinfo* list);
TIdSocketResult GetHostName(char* name, int length);
inline std::uint16_t HostToNet16(std::uint16_t value) { return htons(value); }
inline std::uint32_t HostToNet32(std::uint32_t value) { return htonl(value); }
inline std::uint16_t NetToHost16(std::uint16_t value) { return ntohs(value); }
inline std::uint32_t NetToHost32(std::uint32_t value) { return ntohl(value); }
inline int GetLastSocketError() { return ::GetLastSocketError(); }
inline void SetLastSocketError(int code) { ::SetLastSocketError(code); }

}  // namespace IdSocketCall
