#include "IdStackPosix.h"

#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <limits>

#include "IdSocketTypes.h"

std::unique_ptr<TIdStack> CreatePlatformStack() { return TIdStackPosix::Create(); }

std::unique_ptr<TIdStack> TIdStackPosix::Create() { return std::make_unique<TIdStackPosix>(); }

bool TIdStackPosix::WaitConnect(TIdStackSocketHandle handle, std::int32_t timeoutMs) {
  const int waitMs = timeoutMs == TimeoutInfinite ? -1 : std::max(timeoutMs, 0);
  return CheckSocketResult(IdSocketCall::WaitConnect(handle, waitMs)) == 1;
}

void TIdStackPosix::InterruptConnect(TIdStackSocketHandle handle) {
  RawShutdown(handle, SHUT_RDWR);
}

TIdNewSocket TIdStackPosix::RawSocket(int family, int socketType, int protocol, bool) {
  return IdSocketCall::CreateSocket(family, socketType, protocol);
}

std::optional<TIdTcpConnectInfo> TIdStackPosix::ReadTcpConnectInfo(TIdStackSocketHandle handle) {
  tcp_info info{};
  int length = sizeof info;
  if (IdSocketCall::GetOption(handle, IPPROTO_TCP, TCP_INFO, &info, length).Failed()) return std::nullopt;
  // An older kernel fills a shorter record; both fields must be in it.
  constexpr auto kNeeded = std::max(offsetof(tcp_info, tcpi_total_retrans) + sizeof info.tcpi_total_retrans,
                                    offsetof(tcp_info, tcpi_rtt) + sizeof info.tcpi_rtt);
  if (length < 0 || static_cast<std::size_t>(length) < kNeeded) return std::nullopt;
  TIdTcpConnectInfo connect;
  connect.synRetransmits = info.tcpi_total_retrans;
  if (info.tcpi_rtt != 0) connect.roundTrip = std::chrono::microseconds(info.tcpi_rtt);
  return connect;
}

TIdInterfaceBinding TIdStackPosix::CheckInterface(const std::string& name) {
  // if_nametoindex would take the text up to an embedded NUL for the name.
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('\0') != std::string::npos) {
    return TIdInterfaceBinding::NoSuchInterface;
  }
  return if_nametoindex(name.c_str()) == 0 ? TIdInterfaceBinding::NoSuchInterface : TIdInterfaceBinding::Available;
}

void TIdStackPosix::BindToInterface(TIdStackSocketHandle handle, const std::string& name) {
  // The length excludes the NUL: the kernel copies at most IFNAMSIZ - 1
  // bytes and ends the name itself.
  CheckSocketResult(IdSocketCall::SetOption(handle, SOL_SOCKET, SO_BINDTODEVICE, name.data(), static_cast<int>(name.size())));
}

bool TIdStackBSDBase::WaitReadable(TIdStackSocketHandle handle, std::int32_t timeoutMs) {
  if (timeoutMs < 0 && timeoutMs != TimeoutInfinite) ThrowSocketError(Id_WSAEINVAL);
  // What a set wait does with no socket, and with a handle that poll would
  // skip without a word.
  if (handle == Id_INVALID_SOCKET) ThrowSocketError(Id_WSAEINVAL);
  if (handle > static_cast<TIdStackSocketHandle>(std::numeric_limits<int>::max())) {
    ThrowSocketError(Id_WSAENOTSOCK);
  }
  pollfd entry{IdSocketCall::Descriptor(handle), POLLIN, 0};
  const int waitMs = timeoutMs == TimeoutInfinite ? -1 : timeoutMs;
  CheckSocketResult(IdSocketCall::Poll(&entry, 1, waitMs));
  // Readable as select reports it: data, the peer's close, a pending error.
  return (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// The socket sets' wait: poll, which has no descriptor limit of 1024.

bool TIdSocketListBSD::Contains(TIdStackSocketHandle handle) {
  TIdLockGuard guard(lock_);
  const auto end = set_.handles + set_.count;
  return std::find(set_.handles, end, handle) != end;
}

bool TIdSocketListBSD::SelectSets(DescriptorSet* readSet, DescriptorSet* writeSet,
                                  DescriptorSet* errorSet, std::int32_t timeoutMs) {
  // What select reports for each kind of set: readable includes the peer's
  // close and a pending error; writable includes a pending error (a failed
  // connect); the error set takes urgent data and pending errors.
  struct Kind {
    DescriptorSet* set;
    short events;
    short readyWhen;
  };
  const Kind kinds[] = {
      {readSet, POLLIN, POLLIN | POLLHUP | POLLERR},
      {writeSet, POLLOUT, POLLOUT | POLLERR},
      {errorSet, POLLPRI, POLLPRI | POLLERR},
  };

  if (timeoutMs < 0 && timeoutMs != TimeoutInfinite) RaiseSetError(Id_WSAEINVAL);

  std::array<pollfd, 3 * Capacity> entries{};
  nfds_t used = 0;
  for (const Kind& kind : kinds) {
    if (kind.set == nullptr) continue;
    for (std::uint32_t i = 0; i < kind.set->count; ++i) {
      const TIdStackSocketHandle handle = kind.set->handles[i];
      // poll skips a negative descriptor without a word; select refuses a
      // handle that is no socket, and so does this wait.
      if (handle > static_cast<TIdStackSocketHandle>(std::numeric_limits<int>::max())) {
        RaiseSetError(Id_WSAENOTSOCK);
      }
      entries[used++] = pollfd{IdSocketCall::Descriptor(handle), kind.events, 0};
    }
  }
  // Waiting on no socket at all would only sleep (or, without a limit, never
  // return); select refuses it at once, and so does this wait.
  if (used == 0) RaiseSetError(Id_WSAEINVAL);

  const int waitMs = timeoutMs == TimeoutInfinite ? -1 : timeoutMs;
  CheckSetResult(IdSocketCall::Poll(entries.data(), used, waitMs));

  // Reduce each set to its ready handles, keeping their order.
  bool anyReady = false;
  nfds_t next = 0;
  for (const Kind& kind : kinds) {
    if (kind.set == nullptr) continue;
    DescriptorSet& set = *kind.set;
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < set.count; ++i) {
      if ((entries[next++].revents & kind.readyWhen) != 0) set.handles[kept++] = set.handles[i];
    }
    set.count = kept;
    anyReady = anyReady || kept > 0;
  }
  return anyReady;
}
