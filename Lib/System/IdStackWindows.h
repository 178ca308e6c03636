// The socket stack on Windows.
//
// Every call reaches Winsock through the run-time binding of
// IdWinsockWindows.h; the error numbers are Winsock's own. What Winsock
// shares with POSIX lives in IdStackBSDBase; this class adds what differs.
// The first stack of the process loads and starts the socket library; it
// stays started until the process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "IdStackBSDBase.h"

// Whether a stack construction has started the socket library in this
// process.
bool SocketLibraryStarted();
// What the process end does: if the library was started, unbinds the
// address-information functions and unloads the socket library, so that the
// next stack construction starts it afresh.
void StopSocketLibrary();

class TIdStackWindows final : public TIdStackBSDBase {
 public:
  static std::unique_ptr<TIdStack> Create();

  // The first construction in the process loads and starts the socket library
  // and binds the address-information functions; a failure raises
  // EIdStackInitializationFailed with the underlying message, and the next
  // construction tries again.
  TIdStackWindows();

  // Without the address-information functions IPv4 names go to
  // gethostbyname and IPv6 names raise EIdIPv6Unavailable; with them, as
  // every BSD stack.
  TIdIPAddress LookupHostAddress(const std::string& name, TIdIPVersion ipVersion) override;
  // Without the address-information functions, the first IPv4 address.
  std::vector<TIdIPAddress> LookupHostAddresses(const std::string& name,
                                                std::optional<TIdIPVersion> ipVersion) override;
  // select on the socket's write and exception sets: a failed attempt
  // lands in the latter, with its code in SO_ERROR. A negative limit other
  // than TimeoutInfinite looks once.
  bool WaitConnect(TIdStackSocketHandle handle, std::int32_t timeoutMs) override;
  // Cancels the socket's pending I/O requests (CancelIoEx), which ends a
  // blocking connect with a socket error and keeps the handle open.
  void InterruptConnect(TIdStackSocketHandle handle) override;
  // With `overlapped`, WSASocketA with WSA_FLAG_OVERLAPPED; otherwise socket.
  TIdNewSocket RawSocket(int family, int socketType, int protocol, bool overlapped) override;
  // WSAIoctl SIO_TCP_INFO, version 0 (Windows 10 1703 and later): SynRetrans
  // and RttUs. Empty when the call fails, as on an older Windows, or where
  // the system does not offer it.
  std::optional<TIdTcpConnectInfo> ReadTcpConnectInfo(TIdStackSocketHandle handle) override;
};
