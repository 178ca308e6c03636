#include "IdStackWindows.h"

#include "IdSocketTypes.h"
// clang-format off
#include <mswsock.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>

#include "IdException.h"
#include "IdResourceStrings.h"
#include "Rtl/RtlException.h"

namespace texts = vantick::texts;

std::unique_ptr<TIdStack> CreatePlatformStack() { return TIdStackWindows::Create(); }

namespace {

using DescriptorSet = TIdSocketListBSD::DescriptorSet;

static_assert(sizeof(TIdStackSocketHandle) == sizeof(SOCKET));
static_assert(Id_INVALID_SOCKET == INVALID_SOCKET);
static_assert(sizeof(DescriptorSet) == sizeof(fd_set));
static_assert(offsetof(DescriptorSet, handles) == offsetof(fd_set, fd_array));
static_assert(TIdSocketListBSD::Capacity == FD_SETSIZE);
static_assert(std::is_trivially_copyable_v<DescriptorSet>);

// Written only by stack constructions, which AcquireStack runs one at a
// time under its lock, and by the process end.
bool gSocketLibraryStarted = false;

// The process end of the stack unit.
struct SocketLibraryModuleEnd {
  ~SocketLibraryModuleEnd() { StopSocketLibrary(); }
} gSocketLibraryModuleEnd;

using IdSocketCall::Socket;

// The system's own set from ours and back; the layouts are the same.
fd_set ToSystem(const DescriptorSet& set) {
  fd_set system;
  std::memcpy(&system, &set, sizeof system);
  return system;
}

void FromSystem(const fd_set& system, DescriptorSet& set) {
  std::memcpy(static_cast<void*>(&set), &system, sizeof set);
}

}  // namespace

bool SocketLibraryStarted() { return gSocketLibraryStarted; }

void StopSocketLibrary() {
  if (!gSocketLibraryStarted) return;
  UnbindAddressInfoFunctions();
  UnloadSocketLibrary();
  gSocketLibraryStarted = false;
}

std::unique_ptr<TIdStack> TIdStackWindows::Create() { return std::make_unique<TIdStackWindows>(); }

TIdStackWindows::TIdStackWindows() {
  if (gSocketLibraryStarted) return;
  try {
    LoadSocketLibrary();
    BindAddressInfoFunctions();
  } catch (const Exception& e) {
    EIdStackInitializationFailed::RaiseWithMessage(e.Message());
  }
  gSocketLibraryStarted = true;
}

TIdIPAddress TIdStackWindows::LookupHostAddress(const std::string& name, TIdIPVersion ipVersion) {
  if (AddressInfoAvailable()) return TIdStackBSDBase::LookupHostAddress(name, ipVersion);
  switch (ipVersion) {
    case Id_IPv4: {
      const hostent* entry = IdWinsock::gethostbyname(name.c_str());
      if (entry == nullptr) ThrowSocketError(IdWinsock::WSAGetLastError());
      if (entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
        ThrowSocketError(Id_WSANO_DATA);
      }
      return TIdIPAddress::FromBytes(
          Id_IPv4, std::span(reinterpret_cast<const std::uint8_t*>(entry->h_addr_list[0]), 4));
    }
    case Id_IPv6:
      EIdIPv6Unavailable::RaiseWithMessage(std::string(texts::RSIPv6Unavailable));
  }
  ThrowIPVersionUnsupported();
}

std::vector<TIdIPAddress> TIdStackWindows::LookupHostAddresses(const std::string& name,
                                                              std::optional<TIdIPVersion> ipVersion) {
  if (AddressInfoAvailable()) return TIdStackBSDBase::LookupHostAddresses(name, ipVersion);
  return TIdStack::LookupHostAddresses(name, ipVersion);
}

bool TIdStackWindows::WaitConnect(TIdStackSocketHandle handle, std::int32_t timeoutMs) {
  const std::int32_t waitMs = timeoutMs == TimeoutInfinite ? 0 : std::max(timeoutMs, 0);
  timeval limit{waitMs / 1000, (waitMs % 1000) * 1000};
  fd_set writable{};
  writable.fd_count = 1;
  writable.fd_array[0] = Socket(handle);
  fd_set failed = writable;
  const int ready = CheckSocketResult(IdSocketCall::Outcome(IdWinsock::select(
      0, nullptr, &writable, &failed, timeoutMs == TimeoutInfinite ? nullptr : &limit)));
  if (ready == 0) return false;
  if (failed.fd_count == 0) return true;
  std::int32_t outcome = 0;
  int length = sizeof outcome;
  CheckSocketResult(RawGetOption(handle, SOL_SOCKET, SO_ERROR, &outcome, length));
  ThrowSocketError(outcome != 0 ? outcome : Id_WSAENOTCONN);
}

void TIdStackWindows::InterruptConnect(TIdStackSocketHandle handle) {
  // A blocking connect waits inside the system on an I/O request of the
  // socket. Cancelling the socket's requests ends it at once, with 995
  // (WSA_OPERATION_ABORTED) or 10004, and leaves the socket open for its
  // owner to close. shutdown cannot do this here: Windows refuses it with
  // 10057 while the socket is not yet connected, and the connect goes on.
  // The requests belong to the base provider's socket, which differs from
  // the handle only when a layered provider sits in between.
  SOCKET base = Socket(handle);
  DWORD returned = 0;
  if (IdWinsock::WSAIoctl(Socket(handle), SIO_BASE_HANDLE, nullptr, 0, &base, sizeof base,
                          &returned, nullptr, nullptr) != 0) {
    base = Socket(handle);
  }
  CancelIoEx(reinterpret_cast<HANDLE>(base), nullptr);
}

TIdNewSocket TIdStackWindows::RawSocket(int family, int socketType, int protocol,
                                        bool overlapped) {
  if (overlapped) {
    return IdSocketCall::NewSocket(
        IdWinsock::WSASocketA(family, socketType, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED));
  }
  return IdSocketCall::NewSocket(IdWinsock::socket(family, socketType, protocol));
}

std::optional<TIdTcpConnectInfo> TIdStackWindows::ReadTcpConnectInfo(TIdStackSocketHandle handle) {
  DWORD version = 0;
  TIdTcpInfoV0 info{};
  DWORD returned = 0;
  if (IdWinsock::WSAIoctl(Socket(handle), kIdSioTcpInfo, &version, sizeof version, &info, sizeof info, &returned,
                          nullptr, nullptr) != 0) {
    return std::nullopt;
  }
  // A record shorter than version 0's tells nothing for sure.
  if (returned < sizeof info) return std::nullopt;
  TIdTcpConnectInfo connect;
  connect.synRetransmits = info.SynRetrans;
  // Before the SYN is answered there is no sample; the system reports 0.
  if (info.RttUs != 0) connect.roundTrip = std::chrono::microseconds(info.RttUs);
  return connect;
}

bool TIdStackBSDBase::WaitReadable(TIdStackSocketHandle handle, std::int32_t timeoutMs) {
  // The values select itself refuses: a negative limit, and no socket.
  if (timeoutMs < 0 && timeoutMs != TimeoutInfinite) ThrowSocketError(Id_WSAEINVAL);
  if (handle == Id_INVALID_SOCKET) ThrowSocketError(Id_WSAEINVAL);
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  fd_set readable{};
  readable.fd_count = 1;
  readable.fd_array[0] = Socket(handle);
  return CheckSocketResult(IdSocketCall::Outcome(IdWinsock::select(
             0, &readable, nullptr, nullptr, timeoutMs == TimeoutInfinite ? nullptr : &limit))) > 0;
}

// The socket sets' wait: select, on the sets in the system's own layout.

bool TIdSocketListBSD::Contains(TIdStackSocketHandle handle) {
  fd_set system = ToSystem(Copy());
  return IdWinsock::FD_ISSET(handle, system);
}

bool TIdSocketListBSD::SelectSets(DescriptorSet* readSet, DescriptorSet* writeSet,
                                  DescriptorSet* errorSet, std::int32_t timeoutMs) {
  // A negative time limit: the value select itself refuses.
  if (timeoutMs < 0 && timeoutMs != TimeoutInfinite) RaiseSetError(Id_WSAEINVAL);
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  fd_set read = readSet != nullptr ? ToSystem(*readSet) : fd_set{};
  fd_set write = writeSet != nullptr ? ToSystem(*writeSet) : fd_set{};
  fd_set error = errorSet != nullptr ? ToSystem(*errorSet) : fd_set{};
  const int result = CheckSetResult(IdSocketCall::Outcome(IdWinsock::select(
      0, readSet != nullptr ? &read : nullptr, writeSet != nullptr ? &write : nullptr,
      errorSet != nullptr ? &error : nullptr, timeoutMs == TimeoutInfinite ? nullptr : &limit)));
  if (readSet != nullptr) FromSystem(read, *readSet);
  if (writeSet != nullptr) FromSystem(write, *writeSet);
  if (errorSet != nullptr) FromSystem(error, *errorSet);
  return result > 0;
}
