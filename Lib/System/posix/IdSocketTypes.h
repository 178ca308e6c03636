// The POSIX side of the code that every BSD-style stack shares
// (IdStackBSDBase.cpp): the system's socket headers, the length type of a
// socket address, and the OS function table's wrappers under the names that
// the shared code calls on every system. CMake puts this folder on the
// include path of a POSIX build; the Windows build finds its own file of the
// same name instead.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "IdSocketFunctionsPosix.h"
#include "IdStack.h"

using TIdSocketAddressLength = socklen_t;

// The room that getsockname, getpeername and accept get for an address.
inline constexpr TIdSocketAddressLength kAddressBufferLength = sizeof(sockaddr_storage);

// Each call takes a stack handle and returns the OS result together with
// the Winsock code of its failure.
namespace IdSocketCall {

// Handles are descriptors; the invalid handle becomes -1, which every call
// refuses with EBADF.
inline int Descriptor(TIdStackSocketHandle handle) { return static_cast<int>(handle); }

inline TIdSocketResult Bind(TIdStackSocketHandle handle, const sockaddr* address,
                            TIdSocketAddressLength length) {
  return IdPosixSocket::Bind(Descriptor(handle), address, length);
}
inline TIdSocketResult Connect(TIdStackSocketHandle handle, const sockaddr* address,
                               TIdSocketAddressLength length) {
  return IdPosixSocket::Connect(Descriptor(handle), address, length);
}
// The start of a connect on a non-blocking socket: 0 when connected at once,
// 1 while the attempt goes on, -1 on failure.
inline TIdSocketResult StartConnect(TIdStackSocketHandle handle, const sockaddr* address,
                                    TIdSocketAddressLength length) {
  return IdPosixSocket::StartConnect(Descriptor(handle), address, length);
}
inline TIdSocketResult Listen(TIdStackSocketHandle handle, int backlog) {
  return IdPosixSocket::Listen(Descriptor(handle), backlog);
}
// The new socket is close-on-exec, so that a process started by the host
// never inherits it; Id_INVALID_SOCKET on failure.
inline TIdNewSocket Accept(TIdStackSocketHandle handle, sockaddr* address,
                           TIdSocketAddressLength* length) {
  const TIdSocketResult accepted =
      IdPosixSocket::Accept(Descriptor(handle), address, length, SOCK_CLOEXEC);
  if (accepted.Failed()) return {Id_INVALID_SOCKET, accepted.error};
  return {static_cast<TIdStackSocketHandle>(accepted.result), 0};
}
inline TIdSocketResult Shutdown(TIdStackSocketHandle handle, int how) {
  return IdPosixSocket::Shutdown(Descriptor(handle), how);
}
inline TIdSocketResult Close(TIdStackSocketHandle handle) {
  return IdPosixSocket::Close(Descriptor(handle));
}
inline TIdSocketResult Receive(TIdStackSocketHandle handle, void* buffer, int length, int flags) {
  const auto size = static_cast<std::size_t>(std::max(length, 0));
  return IdPosixSocket::Recv(Descriptor(handle), buffer, size, flags);
}
// Always adds MSG_NOSIGNAL: a peer that has gone gives 10058, never SIGPIPE.
inline TIdSocketResult Send(TIdStackSocketHandle handle, const void* buffer, int length,
                            int flags) {
  const auto size = static_cast<std::size_t>(std::max(length, 0));
  return IdPosixSocket::Send(Descriptor(handle), buffer, size, flags | MSG_NOSIGNAL);
}
inline TIdSocketResult GetOption(TIdStackSocketHandle handle, int level, int name, void* value,
                                 int& length) {
  auto size = static_cast<socklen_t>(length);
  const TIdSocketResult result =
      IdPosixSocket::GetSockOpt(Descriptor(handle), level, name, value, &size);
  length = static_cast<int>(size);
  return result;
}
inline TIdSocketResult SetOption(TIdStackSocketHandle handle, int level, int name,
                                 const void* value, int length) {
  return IdPosixSocket::SetSockOpt(Descriptor(handle), level, name, value,
                                   static_cast<socklen_t>(length));
}
inline TIdSocketResult GetSockName(TIdStackSocketHandle handle, sockaddr* address,
                                   TIdSocketAddressLength* length) {
  return IdPosixSocket::GetSockName(Descriptor(handle), address, length);
}
inline TIdSocketResult GetPeerName(TIdStackSocketHandle handle, sockaddr* address,
                                   TIdSocketAddressLength* length) {
  return IdPosixSocket::GetPeerName(Descriptor(handle), address, length);
}
inline TIdSocketResult SetNonBlocking(TIdStackSocketHandle handle, bool nonBlocking) {
  return IdPosixSocket::SetNonBlocking(Descriptor(handle), nonBlocking);
}
// getaddrinfo's own result, 0 or a resolver code for AddressInfoError.
inline TIdSocketResult GetAddrInfo(const char* node, const char* service, const addrinfo* hints,
                                   addrinfo** result) {
  return IdPosixSocket::GetAddrInfo(node, service, hints, result);
}
// The socket error of a failed GetAddrInfo; a system failure raises EOSError
// for the errno that came with it.
inline int AddressInfoError(TIdSocketResult lookup) {
  return AddressInfoErrorToSocketError(lookup.result, lookup.error);
}
inline void FreeAddrInfo(addrinfo* list) { IdPosixSocket::FreeAddrInfo(list); }
inline TIdSocketResult GetHostName(char* name, int length) {
  return IdPosixSocket::GetHostName(name, static_cast<std::size_t>(length));
}
inline std::uint16_t HostToNet16(std::uint16_t value) { return htons(value); }
inline std::uint32_t HostToNet32(std::uint32_t value) { return htonl(value); }
inline std::uint16_t NetToHost16(std::uint16_t value) { return ntohs(value); }
inline std::uint32_t NetToHost32(std::uint32_t value) { return ntohl(value); }
inline int GetLastSocketError() { return ::GetLastSocketError(); }
inline void SetLastSocketError(int code) { ::SetLastSocketError(code); }

}  // namespace IdSocketCall
