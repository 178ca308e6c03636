// The socket stack on POSIX systems.
//
// Every OS call goes through IdSocketCall (posix/IdSocketTypes.h), so
// failures arrive here as Winsock error numbers and raise the same
// exceptions, with the same texts, as on Windows. What POSIX shares with
// Winsock lives in IdStackBSDBase; this class adds what differs.
//
// Where POSIX differs from Winsock the stack takes the sound road: sockets
// are close-on-exec, sends never raise SIGPIPE, a connect interrupted by a
// signal is waited for instead of failing, and the socket sets wait with
// poll, which has no descriptor limit of 1024.
#pragma once

#include <cstdint>
#include <memory>

#include "IdStackBSDBase.h"

class TIdStackPosix final : public TIdStackBSDBase {
 public:
  static std::unique_ptr<TIdStack> Create();

  // A negative limit other than TimeoutInfinite looks once.
  bool WaitConnect(TIdStackSocketHandle handle, std::int32_t timeoutMs) override;
  // shutdown(SHUT_RDWR): on Linux this ends a connect blocked in another
  // thread and keeps the descriptor open.
  void InterruptConnect(TIdStackSocketHandle handle) override;
  // Close-on-exec, so that a process started by the host never inherits it.
  // The overlapped flag has no meaning here.
  TIdNewSocket RawSocket(int family, int socketType, int protocol, bool overlapped) override;
  // TCP_INFO: tcpi_total_retrans (on a socket that has sent nothing but its
  // SYN, the SYN's retransmissions) and tcpi_rtt, which is 0 until a SYN was
  // answered. Empty when getsockopt fails or gives a short record.
  std::optional<TIdTcpConnectInfo> ReadTcpConnectInfo(TIdStackSocketHandle handle) override;
  // Linux's SO_BINDTODEVICE. The check asks for the interface's index; a
  // name longer than the system's limit names no interface.
  TIdInterfaceBinding CheckInterface(const std::string& name) override;
  void BindToInterface(TIdStackSocketHandle handle, const std::string& name) override;
};
