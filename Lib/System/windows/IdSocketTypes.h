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

// SIO_TCP_INFO and its version-0 record, as Windows 10 1703 and later know
// them. The system headers show both only to a build that targets that
// version; this program runs on older ones too and learns at run time
// whether the call exists (it fails where it does not).
inline constexpr DWORD kIdSioTcpInfo = _WSAIORW(IOC_VENDOR, 39);
struct TIdTcpInfoV0 {
  int State;  // TCPSTATE
  ULONG Mss;
  ULONG64 ConnectionTimeMs;
  BOOLEAN TimestampsEnabled;
  ULONG RttUs;
  ULONG MinRttUs;
  ULONG BytesInFlight;
  ULONG Cwnd;
  ULONG SndWnd;
  ULONG RcvWnd;
  ULONG RcvBuf;
  ULONG64 BytesOut;
  ULONG64 BytesIn;
  ULONG BytesReordered;
  ULONG BytesRetrans;
  ULONG FastRetrans;
  ULONG DupAcksIn;
  ULONG TimeoutEpisodes;
  UCHAR SynRetrans;
};

// Each call takes a stack handle and returns the OS result together with
// the Winsock code of its failure, read at once after the call.
namespace IdSocketCall {

inline SOCKET Socket(TIdStackSocketHandle handle) { return static_cast<SOCKET>(handle); }

// A Winsock result with its failure's code: SOCKET_ERROR is the failure.
inline TIdSocketResult Outcome(int result) {
  if (result == SOCKET_ERROR) return {result, IdWinsock::WSAGetLastError()};
  return {result, 0};
}
inline TIdNewSocket NewSocket(SOCKET socket) {
  if (socket == INVALID_SOCKET) return {Id_INVALID_SOCKET, IdWinsock::WSAGetLastError()};
  return {static_cast<TIdStackSocketHandle>(socket), 0};
}

inline TIdSocketResult Bind(TIdStackSocketHandle handle, const sockaddr* address,
                            TIdSocketAddressLength length) {
  return Outcome(IdWinsock::bind(Socket(handle), address, length));
}
inline TIdSocketResult Connect(TIdStackSocketHandle handle, const sockaddr* address,
                               TIdSocketAddressLength length) {
  return Outcome(IdWinsock::connect(Socket(handle), address, length));
}
// The start of a connect on a non-blocking socket: 0 when connected at once,
// 1 while the attempt goes on (10035), -1 on failure.
inline TIdSocketResult StartConnect(TIdStackSocketHandle handle, const sockaddr* address,
                                    TIdSocketAddressLength length) {
  const TIdSocketResult started = Outcome(IdWinsock::connect(Socket(handle), address, length));
  if (started.Failed() && started.error == Id_WSAEWOULDBLOCK) return {1, 0};
  return started;
}
inline TIdSocketResult Listen(TIdStackSocketHandle handle, int backlog) {
  return Outcome(IdWinsock::listen(Socket(handle), backlog));
}
// Id_INVALID_SOCKET on failure.
inline TIdNewSocket Accept(TIdStackSocketHandle handle, sockaddr* address,
                           TIdSocketAddressLength* length) {
  return NewSocket(IdWinsock::accept(Socket(handle), address, length));
}
inline TIdSocketResult Shutdown(TIdStackSocketHandle handle, int how) {
  return Outcome(IdWinsock::shutdown(Socket(handle), how));
}
inline TIdSocketResult Close(TIdStackSocketHandle handle) {
  return Outcome(IdWinsock::closesocket(Socket(handle)));
}
inline TIdSocketResult Receive(TIdStackSocketHandle handle, void* buffer, int length, int flags) {
  return Outcome(IdWinsock::recv(Socket(handle), static_cast<char*>(buffer), length, flags));
}
inline TIdSocketResult Send(TIdStackSocketHandle handle, const void* buffer, int length,
                            int flags) {
  return Outcome(
      IdWinsock::send(Socket(handle), static_cast<const char*>(buffer), length, flags));
}
inline TIdSocketResult GetOption(TIdStackSocketHandle handle, int level, int name, void* value,
                                 int& length) {
  return Outcome(
      IdWinsock::getsockopt(Socket(handle), level, name, static_cast<char*>(value), &length));
}
inline TIdSocketResult SetOption(TIdStackSocketHandle handle, int level, int name,
                                 const void* value, int length) {
  return Outcome(IdWinsock::setsockopt(Socket(handle), level, name,
                                       static_cast<const char*>(value), length));
}
inline TIdSocketResult GetSockName(TIdStackSocketHandle handle, sockaddr* address,
                                   TIdSocketAddressLength* length) {
  return Outcome(IdWinsock::getsockname(Socket(handle), address, length));
}
inline TIdSocketResult GetPeerName(TIdStackSocketHandle handle, sockaddr* address,
                                   TIdSocketAddressLength* length) {
  return Outcome(IdWinsock::getpeername(Socket(handle), address, length));
}
inline TIdSocketResult SetNonBlocking(TIdStackSocketHandle handle, bool nonBlocking) {
  u_long argument = nonBlocking ? 1 : 0;
  return Outcome(IdWinsock::ioctlsocket(Socket(handle), FIONBIO, &argument));
}
// getaddrinfo's own result; callable only while AddressInfoAvailable().
inline TIdSocketResult GetAddrInfo(const char* node, const char* service, const addrinfo* hints,
                                   addrinfo** result) {
  return {IdWinsock::getaddrinfo.load()(node, service, hints, result), 0};
}
// The socket error of a failed GetAddrInfo; Windows answers with socket
// error codes already, and a system failure raises for the last OS error.
inline int AddressInfoError(TIdSocketResult lookup) {
  return AddressInfoErrorToSocketError(lookup.result);
}
inline void FreeAddrInfo(addrinfo* list) { IdWinsock::freeaddrinfo.load()(list); }
inline TIdSocketResult GetHostName(char* name, int length) {
  return Outcome(IdWinsock::gethostname(name, length));
}
inline std::uint16_t HostToNet16(std::uint16_t value) { return IdWinsock::htons(value); }
inline std::uint32_t HostToNet32(std::uint32_t value) { return IdWinsock::htonl(value); }
inline std::uint16_t NetToHost16(std::uint16_t value) { return IdWinsock::ntohs(value); }
inline std::uint32_t NetToHost32(std::uint32_t value) { return IdWinsock::ntohl(value); }
inline int GetLastSocketError() { return IdWinsock::WSAGetLastError(); }
inline void SetLastSocketError(int code) { IdWinsock::WSASetLastError(code); }

}  // namespace IdSocketCall
