#include "IdStackWindows.h"

// After IdStack.h, whose error constants the system's socket headers would
// otherwise turn into numbers.
#include "IdWinsockWindows.h"
// clang-format off
#include <mswsock.h>
// clang-format on

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>

#include "IdException.h"
#include "IdResourceStrings.h"
#include "Rtl/RtlException.h"

namespace texts = vantick::texts;

std::unique_ptr<TIdStack> CreatePlatformStack() { return TIdStackWindows::Create(); }

std::unique_ptr<TIdSocketList> CreatePlatformSocketList() { return TIdSocketListWindows::Create(); }

int IPVersionFamily(TIdIPVersion ipVersion) {
  switch (ipVersion) {
    case Id_IPv4: return AF_INET;
    case Id_IPv6: return AF_INET6;
  }
  TIdStack::ThrowIPVersionUnsupported();
}

namespace {

static_assert(sizeof(TIdStackSocketHandle) == sizeof(SOCKET));
static_assert(Id_INVALID_SOCKET == INVALID_SOCKET);
static_assert(sizeof(TIdSocketListWindows::DescriptorSet) == sizeof(fd_set));
static_assert(offsetof(TIdSocketListWindows::DescriptorSet, handles) == offsetof(fd_set, fd_array));
static_assert(TIdSocketListWindows::Capacity == FD_SETSIZE);
static_assert(std::is_trivially_copyable_v<TIdSocketListWindows::DescriptorSet>);

// Written only by stack constructions, which AcquireStack runs one at a
// time under its lock, and by the process end.
bool gSocketLibraryStarted = false;

// The process end of the stack unit.
struct SocketLibraryModuleEnd {
  ~SocketLibraryModuleEnd() { StopSocketLibrary(); }
} gSocketLibraryModuleEnd;

SOCKET Socket(TIdStackSocketHandle handle) { return static_cast<SOCKET>(handle); }

// The socket address of `text` and `port` in a buffer that starts as 28 zero
// bytes, with the length that the family needs (16 or 28). With
// `emptyIsAny`, an empty text stands for the any-address; otherwise every
// text is converted (and an empty IPv4 text fails as a bad number).
struct SocketAddress {
  sockaddr_storage storage{};
  int length = 0;
  sockaddr* Address() { return reinterpret_cast<sockaddr*>(&storage); }
};

SocketAddress MakeSocketAddress(TIdStackBSDBase& stack, const std::string& text,
                                std::uint16_t port, TIdIPVersion ipVersion, bool emptyIsAny) {
  SocketAddress result;
  switch (ipVersion) {
    case Id_IPv4: {
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_port = stack.HostToNet16(port);
      if (!emptyIsAny || !text.empty()) {
        const TIdAddressBytes bytes = stack.TextToAddress(text, Id_IPv4);
        std::memcpy(&in.sin_addr, bytes.data(), 4);
      }
      std::memcpy(&result.storage, &in, sizeof in);
      result.length = sizeof in;
      return result;
    }
    case Id_IPv6: {
      sockaddr_in6 in6{};
      in6.sin6_family = AF_INET6;
      in6.sin6_port = stack.HostToNet16(port);
      if (!emptyIsAny || !text.empty()) {
        const TIdAddressBytes bytes = stack.TextToAddress(text, Id_IPv6);
        std::memcpy(&in6.sin6_addr, bytes.data(), 16);
      }
      std::memcpy(&result.storage, &in6, sizeof in6);
      result.length = sizeof in6;
      return result;
    }
  }
  TIdStack::ThrowIPVersionUnsupported();
}

// Reads the family, address and port of a socket address that the system
// filled in; another family raises EIdIPVersionUnsupported and leaves the
// outputs alone.
void ReadSocketAddress(TIdStackBSDBase& stack, const sockaddr_storage& storage,
                       std::string& address, std::uint16_t& port, TIdIPVersion& ipVersion) {
  if (storage.ss_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &storage, sizeof in);
    address = stack.AddressToText(
        std::span(reinterpret_cast<const std::uint8_t*>(&in.sin_addr), 4), Id_IPv4);
    port = stack.NetToHost16(in.sin_port);
    ipVersion = Id_IPv4;
    return;
  }
  if (storage.ss_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &storage, sizeof in6);
    address = stack.AddressToText(
        std::span(reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr), 16), Id_IPv6);
    port = stack.NetToHost16(in6.sin6_port);
    ipVersion = Id_IPv6;
    return;
  }
  TIdStack::ThrowIPVersionUnsupported();
}

// The address buffer of getsockname, getpeername and accept: 28 bytes, room
// for either family.
constexpr int kAddressBufferLength = sizeof(sockaddr_in6);

// Frees a getaddrinfo list on every path out of a lookup.
class AddressInfoList {
 public:
  AddressInfoList() = default;
  AddressInfoList(const AddressInfoList&) = delete;
  AddressInfoList& operator=(const AddressInfoList&) = delete;
  ~AddressInfoList() {
    if (list != nullptr) IdWinsock::freeaddrinfo.load()(list);
  }
  addrinfo* list = nullptr;
};

// The system's own set from ours and back; the layouts are the same.
fd_set ToSystem(const TIdSocketListWindows::DescriptorSet& set) {
  fd_set system;
  std::memcpy(&system, &set, sizeof system);
  return system;
}

void FromSystem(const fd_set& system, TIdSocketListWindows::DescriptorSet& set) {
  std::memcpy(static_cast<void*>(&set), &system, sizeof set);
}

// Socket sets raise through the stack's result check; a set is only used
// while its user holds a use of the shared stack.
TIdStackBSDBase& SetStack() {
  if (SharedBSDStack == nullptr) RaiseAssertion("Lib/System/IdStackWindows", __LINE__);
  return *SharedBSDStack;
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

std::string TIdStackWindows::LookupHostAddress(const std::string& name, TIdIPVersion ipVersion) {
  if (!AddressInfoAvailable()) {
    switch (ipVersion) {
      case Id_IPv4: {
        const hostent* entry = IdWinsock::gethostbyname(name.c_str());
        if (entry == nullptr) ThrowLastSocketError();
        if (entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
          ThrowSocketError(WSANO_DATA);
        }
        return AddressToText(
            std::span(reinterpret_cast<const std::uint8_t*>(entry->h_addr_list[0]), 4), Id_IPv4);
      }
      case Id_IPv6:
        EIdIPv6Unavailable::RaiseWithMessage(std::string(texts::RSIPv6Unavailable));
    }
    ThrowIPVersionUnsupported();
  }

  addrinfo hints{};
  hints.ai_family = IPVersionFamily(ipVersion);
  hints.ai_socktype = SOCK_STREAM;
  AddressInfoList answers;
  const int result = IdWinsock::getaddrinfo.load()(name.c_str(), nullptr, &hints, &answers.list);
  if (result != 0) ThrowSocketError(AddressInfoErrorToSocketError(result));
  // Success without an answer: report it as a name without an address.
  const addrinfo* first = answers.list;
  if (first == nullptr || first->ai_addr == nullptr) ThrowSocketError(WSANO_DATA);
  if (first->ai_family != hints.ai_family) ThrowIPVersionUnsupported();
  sockaddr_storage storage{};
  std::memcpy(&storage, first->ai_addr,
              std::min<std::size_t>(first->ai_addrlen, sizeof storage));
  std::string address;
  std::uint16_t port = 0;
  TIdIPVersion version = ipVersion;
  ReadSocketAddress(*this, storage, address, port, version);
  return address;
}

std::string TIdStackWindows::GetLocalHostName() {
  // One byte more than the call may use, so that the text always ends.
  char buffer[251] = {};
  // The result is not examined: a failure leaves the empty text.
  IdWinsock::gethostname(buffer, 250);
  return std::string(buffer);
}

void TIdStackWindows::Bind(TIdStackSocketHandle handle, const std::string& address,
                           std::uint16_t port, TIdIPVersion ipVersion) {
  SocketAddress target = MakeSocketAddress(*this, address, port, ipVersion, true);
  CheckSocketResult(IdWinsock::bind(Socket(handle), target.Address(), target.length));
}

void TIdStackWindows::Connect(TIdStackSocketHandle handle, const std::string& address,
                              std::uint16_t port, TIdIPVersion ipVersion) {
  SocketAddress target = MakeSocketAddress(*this, address, port, ipVersion, false);
  CheckSocketResult(IdWinsock::connect(Socket(handle), target.Address(), target.length));
}

bool TIdStackWindows::StartConnect(TIdStackSocketHandle handle, const std::string& address,
                                   std::uint16_t port, TIdIPVersion ipVersion) {
  SocketAddress target = MakeSocketAddress(*this, address, port, ipVersion, false);
  return !IsWouldBlock(IdWinsock::connect(Socket(handle), target.Address(), target.length));
}

bool TIdStackWindows::WaitConnect(TIdStackSocketHandle handle, std::int32_t timeoutMs) {
  const std::int32_t waitMs = timeoutMs == TimeoutInfinite ? 0 : std::max(timeoutMs, 0);
  timeval limit{waitMs / 1000, (waitMs % 1000) * 1000};
  fd_set writable{};
  writable.fd_count = 1;
  writable.fd_array[0] = Socket(handle);
  fd_set failed = writable;
  const int ready = CheckSocketResult(IdWinsock::select(
      0, nullptr, &writable, &failed, timeoutMs == TimeoutInfinite ? nullptr : &limit));
  if (ready == 0) return false;
  if (failed.fd_count == 0) return true;
  std::int32_t outcome = 0;
  int length = sizeof outcome;
  RawGetOption(handle, SOL_SOCKET, SO_ERROR, &outcome, length);
  ThrowSocketError(outcome != 0 ? outcome : WSAENOTCONN);
}

void TIdStackWindows::Disconnect(TIdStackSocketHandle handle) {
  RawShutdown(handle, SD_SEND);
  RawClose(handle);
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

void TIdStackWindows::GetPeerAddress(TIdStackSocketHandle handle, std::string& address,
                                     std::uint16_t& port, TIdIPVersion& ipVersion) {
  sockaddr_storage storage{};
  int length = kAddressBufferLength;
  CheckSocketResult(
      IdWinsock::getpeername(Socket(handle), reinterpret_cast<sockaddr*>(&storage), &length));
  ReadSocketAddress(*this, storage, address, port, ipVersion);
}

void TIdStackWindows::GetLocalAddress(TIdStackSocketHandle handle, std::string& address,
                                      std::uint16_t& port, TIdIPVersion& ipVersion) {
  sockaddr_storage storage{};
  int length = kAddressBufferLength;
  CheckSocketResult(
      IdWinsock::getsockname(Socket(handle), reinterpret_cast<sockaddr*>(&storage), &length));
  ReadSocketAddress(*this, storage, address, port, ipVersion);
}

void TIdStackWindows::Listen(TIdStackSocketHandle handle, int backlog) {
  CheckSocketResult(IdWinsock::listen(Socket(handle), backlog));
}

TIdStackSocketHandle TIdStackWindows::Accept(TIdStackSocketHandle handle, std::string& address,
                                             std::uint16_t& port, TIdIPVersion& ipVersion) {
  sockaddr_storage storage{};
  int length = kAddressBufferLength;
  const SOCKET accepted =
      IdWinsock::accept(Socket(handle), reinterpret_cast<sockaddr*>(&storage), &length);
  if (accepted == INVALID_SOCKET) ThrowLastSocketError();
  try {
    ReadSocketAddress(*this, storage, address, port, ipVersion);
  } catch (...) {
    RawClose(accepted);
    throw;
  }
  return accepted;
}

std::uint16_t TIdStackWindows::HostToNet16(std::uint16_t value) { return IdWinsock::htons(value); }
std::uint32_t TIdStackWindows::HostToNet32(std::uint32_t value) { return IdWinsock::htonl(value); }
std::uint16_t TIdStackWindows::NetToHost16(std::uint16_t value) { return IdWinsock::ntohs(value); }
std::uint32_t TIdStackWindows::NetToHost32(std::uint32_t value) { return IdWinsock::ntohl(value); }

int TIdStackWindows::GetLastSocketError() { return IdWinsock::WSAGetLastError(); }

void TIdStackWindows::SetLastSocketError(int code) { IdWinsock::WSASetLastError(code); }

std::int32_t TIdStackWindows::ReadSocketOption(TIdStackSocketHandle handle, int level, int name) {
  // Zeroed, since Windows gives some Boolean options back in fewer bytes.
  std::int32_t value = 0;
  int length = sizeof value;
  RawGetOption(handle, level, name, &value, length);
  return value;
}

void TIdStackWindows::WriteSocketOption(TIdStackSocketHandle handle, int level, int name,
                                        std::int32_t value) {
  RawSetOption(handle, level, name, &value, sizeof value);
}

TIdStack::OptionNames TIdStackWindows::Options() const {
  return {SOL_SOCKET, SO_REUSEADDR, SO_BROADCAST, SO_TYPE, IPPROTO_TCP, TCP_NODELAY, SOCK_STREAM};
}

int TIdStackWindows::RawClose(TIdStackSocketHandle handle) {
  return IdWinsock::closesocket(Socket(handle));
}

int TIdStackWindows::RawReceive(TIdStackSocketHandle handle, void* buffer, int length,
                                int flags) {
  return IdWinsock::recv(Socket(handle), static_cast<char*>(buffer), length, flags);
}

int TIdStackWindows::RawSend(TIdStackSocketHandle handle, const void* buffer, int length,
                             int flags) {
  return CheckSocketResult(
      IdWinsock::send(Socket(handle), static_cast<const char*>(buffer), length, flags));
}

int TIdStackWindows::RawShutdown(TIdStackSocketHandle handle, int how) {
  return IdWinsock::shutdown(Socket(handle), how);
}

int TIdStackWindows::RawSetOption(TIdStackSocketHandle handle, int level, int name,
                                  const void* value, int length) {
  return CheckSocketResult(IdWinsock::setsockopt(Socket(handle), level, name,
                                                 static_cast<const char*>(value), length));
}

int TIdStackWindows::RawGetOption(TIdStackSocketHandle handle, int level, int name, void* value,
                                  int& length) {
  return CheckSocketResult(
      IdWinsock::getsockopt(Socket(handle), level, name, static_cast<char*>(value), &length));
}

TIdStackSocketHandle TIdStackWindows::RawSocket(int family, int socketType, int protocol,
                                                bool overlapped) {
  if (overlapped) {
    return IdWinsock::WSASocketA(family, socketType, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
  }
  return IdWinsock::socket(family, socketType, protocol);
}

void TIdStackWindows::SetBlockingMode(TIdStackSocketHandle handle, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  CheckSocketResult(IdWinsock::ioctlsocket(Socket(handle), FIONBIO, &nonBlocking));
}

// Socket sets.

std::unique_ptr<TIdSocketList> TIdSocketListWindows::Create() {
  return std::make_unique<TIdSocketListWindows>();
}

TIdStackSocketHandle TIdSocketListWindows::ItemAt(int index) {
  TIdLockGuard guard(lock_);
  if (index < 0 || static_cast<std::uint32_t>(index) >= set_.count) {
    EIdStackSetSizeExceeded::RaiseWithMessage(std::string(texts::RSSetSizeExceeded));
  }
  return set_.handles[index];
}

void TIdSocketListWindows::Add(TIdStackSocketHandle handle) {
  TIdLockGuard guard(lock_);
  if (set_.count >= Capacity) {
    EIdStackSetSizeExceeded::RaiseWithMessage(std::string(texts::RSSetSizeExceeded));
  }
  set_.handles[set_.count++] = handle;
}

std::unique_ptr<TIdSocketList> TIdSocketListWindows::Clone() {
  auto clone = std::make_unique<TIdSocketListWindows>();
  clone->set_ = Copy();
  return clone;
}

int TIdSocketListWindows::Count() {
  TIdLockGuard guard(lock_);
  return static_cast<int>(set_.count);
}

void TIdSocketListWindows::Remove(TIdStackSocketHandle handle) {
  TIdLockGuard guard(lock_);
  for (std::uint32_t i = 0; i < set_.count; ++i) {
    if (set_.handles[i] != handle) continue;
    // The last handle fills the gap; nothing shifts.
    --set_.count;
    set_.handles[i] = set_.handles[set_.count];
    set_.handles[set_.count] = 0;
    return;
  }
}

void TIdSocketListWindows::Clear() {
  TIdLockGuard guard(lock_);
  set_.count = 0;
}

bool TIdSocketListWindows::Contains(TIdStackSocketHandle handle) {
  fd_set system = ToSystem(Copy());
  return IdWinsock::FD_ISSET(handle, system);
}

TIdSocketListWindows::DescriptorSet TIdSocketListWindows::Copy() {
  TIdLockGuard guard(lock_);
  return set_;
}

void TIdSocketListWindows::Assign(const DescriptorSet& set) {
  TIdLockGuard guard(lock_);
  set_ = set;
}

bool TIdSocketListWindows::WaitReadable(std::int32_t timeoutMs) {
  DescriptorSet copy = Copy();
  SelectSets(&copy, nullptr, nullptr, timeoutMs);
  return copy.count > 0;
}

bool TIdSocketListWindows::WaitReadableList(std::unique_ptr<TIdSocketList>& ready,
                                            std::int32_t timeoutMs) {
  DescriptorSet copy = Copy();
  SelectSets(&copy, nullptr, nullptr, timeoutMs);
  if (copy.count == 0) return false;
  if (!ready) ready = NewSocketList();
  if (auto* windows = dynamic_cast<TIdSocketListWindows*>(ready.get())) {
    windows->Assign(copy);
    return true;
  }
  ready->Clear();
  for (std::uint32_t i = 0; i < copy.count; ++i) ready->Add(copy.handles[i]);
  return true;
}

bool TIdSocketListWindows::SelectLists(TIdSocketListWindows* readSet,
                                       TIdSocketListWindows* writeSet,
                                       TIdSocketListWindows* errorSet, std::int32_t timeoutMs) {
  DescriptorSet readCopy, writeCopy, errorCopy;
  if (readSet != nullptr) readCopy = readSet->Copy();
  if (writeSet != nullptr) writeCopy = writeSet->Copy();
  if (errorSet != nullptr) errorCopy = errorSet->Copy();
  const bool anyReady = SelectSets(readSet != nullptr ? &readCopy : nullptr,
                                   writeSet != nullptr ? &writeCopy : nullptr,
                                   errorSet != nullptr ? &errorCopy : nullptr, timeoutMs);
  if (readSet != nullptr) readSet->Assign(readCopy);
  if (writeSet != nullptr) writeSet->Assign(writeCopy);
  if (errorSet != nullptr) errorSet->Assign(errorCopy);
  return anyReady;
}

bool TIdSocketListWindows::SelectSets(DescriptorSet* readSet, DescriptorSet* writeSet,
                                      DescriptorSet* errorSet, std::int32_t timeoutMs) {
  TIdStackBSDBase& stack = SetStack();
  if (timeoutMs < 0 && timeoutMs != TimeoutInfinite) {
    // A negative time limit: the value select itself refuses.
    stack.SetLastSocketError(WSAEINVAL);
    stack.ThrowLastSocketError();
  }
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  fd_set read = readSet != nullptr ? ToSystem(*readSet) : fd_set{};
  fd_set write = writeSet != nullptr ? ToSystem(*writeSet) : fd_set{};
  fd_set error = errorSet != nullptr ? ToSystem(*errorSet) : fd_set{};
  const int result = stack.CheckSocketResult(IdWinsock::select(
      0, readSet != nullptr ? &read : nullptr, writeSet != nullptr ? &write : nullptr,
      errorSet != nullptr ? &error : nullptr, timeoutMs == TimeoutInfinite ? nullptr : &limit));
  if (readSet != nullptr) FromSystem(read, *readSet);
  if (writeSet != nullptr) FromSystem(write, *writeSet);
  if (errorSet != nullptr) FromSystem(error, *errorSet);
  return result > 0;
}
