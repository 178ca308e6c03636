// The Windows side of the code that every BSD-style stack shares
// (IdStackBSDBase.cpp): the system's socket headers, the length type of a
// socket address, and the run-time binding's entries under the names that
// the shared code calls on every system. CMake puts this folder on the
// include path of a Windows build; the POSIX build finds its own file of the
// same name instead.
#pragma once

#include <cstdint>

#include "IdStack.h"
#include "IdWinsockWindows.h"

using TIdSocketAddressLength = int;

// The room that getsockname, getpeername and accept get for an address: 28
// bytes, enough for either family.
inline constexpr TIdSocketAddressLength kAddressBufferLength = sizeof(sockaddr_in6);

// Each call takes a stack handle and returns the OS result; a failure leaves
// its code as the calling thread's last socket error.
namespace IdSocketCall {

inline SOCKET Socket(TIdStackSocketHandle handle) { return static_cast<SOCKET>(handle); }

inline int Bind(TIdStackSocketHandle handle, const sockaddr* address,
                TIdSocketAddressLength length) {
  return IdWinsock::bind(Socket(handle), address, length);
}
inline int Connect(TIdStackSocketHandle handle, const sockaddr* address,
                   TIdSocketAddressLength length) {
  return IdWinsock::connect(Socket(handle), address, length);
}
// The start of a connect on a non-blocking socket: 0 when connected at once,
// 1 while the attempt goes on (10035), -1 on failure.
inline int StartConnect(TIdStackSocketHandle handle, const sockaddr* address,
                        TIdSocketAddressLength length) {
  if (IdWinsock::connect(Socket(handle), address, length) == 0) return 0;
  return IdWinsock::WSAGetLastError() == Id_WSAEWOULDBLOCK ? 1 : -1;
}
inline int Listen(TIdStackSocketHandle handle, int backlog) {
  return IdWinsock::listen(Socket(handle), backlog);
}
// Id_INVALID_SOCKET on failure.
inline TIdStackSocketHandle Accept(TIdStackSocketHandle handle, sockaddr* address,
                                   TIdSocketAddressLength* length) {
  return IdWinsock::accept(Socket(handle), address, length);
}
inline int Shutdown(TIdStackSocketHandle handle, int how) {
  return IdWinsock::shutdown(Socket(handle), how);
}
inline int Close(TIdStackSocketHandle handle) { return IdWinsock::closesocket(Socket(handle)); }
inline int Receive(TIdStackSocketHandle handle, void* buffer, int length, int flags) {
  return IdWinsock::recv(Socket(handle), static_cast<char*>(buffer), length, flags);
}
inline int Send(TIdStackSocketHandle handle, const void* buffer, int length, int flags) {
  return IdWinsock::send(Socket(handle), static_cast<const char*>(buffer), length, flags);
}
inline int GetOption(TIdStackSocketHandle handle, int level, int name, void* value, int& length) {
  return IdWinsock::getsockopt(Socket(handle), level, name, static_cast<char*>(value), &length);
}
inline int SetOption(TIdStackSocketHandle handle, int level, int name, const void* value,
                     int length) {
  return IdWinsock::setsockopt(Socket(handle), level, name, static_cast<const char*>(value),
                               length);
}
inline int GetSockName(TIdStackSocketHandle handle, sockaddr* address,
                       TIdSocketAddressLength* length) {
  return IdWinsock::getsockname(Socket(handle), address, length);
}
inline int GetPeerName(TIdStackSocketHandle handle, sockaddr* address,
                       TIdSocketAddressLength* length) {
  return IdWinsock::getpeername(Socket(handle), address, length);
}
inline int SetNonBlocking(TIdStackSocketHandle handle, bool nonBlocking) {
  u_long argument = nonBlocking ? 1 : 0;
  return IdWinsock::ioctlsocket(Socket(handle), FIONBIO, &argument);
}
// getaddrinfo's own result; callable only while AddressInfoAvailable().
inline int GetAddrInfo(const char* node, const char* service, const addrinfo* hints,
                       addrinfo** result) {
  return IdWinsock::getaddrinfo.load()(node, service, hints, result);
}
inline void FreeAddrInfo(addrinfo* list) { IdWinsock::freeaddrinfo.load()(list); }
inline int GetHostName(char* name, int length) { return IdWinsock::gethostname(name, length); }
inline std::uint16_t HostToNet16(std::uint16_t value) { return IdWinsock::htons(value); }
inline std::uint32_t HostToNet32(std::uint32_t value) { return IdWinsock::htonl(value); }
inline std::uint16_t NetToHost16(std::uint16_t value) { return IdWinsock::ntohs(value); }
inline std::uint32_t NetToHost32(std::uint32_t value) { return IdWinsock::ntohl(value); }
inline int GetLastSocketError() { return IdWinsock::WSAGetLastError(); }
inline void SetLastSocketError(int code) { IdWinsock::WSASetLastError(code); }

}  // namespace IdSocketCall
