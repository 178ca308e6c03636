#include "IdStackPosix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "IdException.h"
#include "IdResourceStrings.h"
#include "IdSocketFunctionsPosix.h"

namespace texts = vantick::texts;

std::unique_ptr<TIdStack> CreatePlatformStack() { return TIdStackPosix::Create(); }

std::unique_ptr<TIdSocketList> CreatePlatformSocketList() { return TIdSocketListPosix::Create(); }

int IPVersionFamily(TIdIPVersion ipVersion) {
  switch (ipVersion) {
    case Id_IPv4: return AF_INET;
    case Id_IPv6: return AF_INET6;
  }
  TIdStack::ThrowIPVersionUnsupported();
}

namespace {

// Handles are descriptors; the invalid handle becomes -1, which every call
// refuses with EBADF.
int Descriptor(TIdStackSocketHandle handle) { return static_cast<int>(handle); }

// A socket address built from an address text, as Bind and Connect need it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  sockaddr* Address() { return reinterpret_cast<sockaddr*>(&storage); }
};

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

// The socket address of `text` and `port`. With `emptyIsAny`, an empty text
// stands for the any-address; otherwise every text is converted (and an
// empty IPv4 text fails as a bad number).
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

// Frees a getaddrinfo list on every path out of a lookup.
struct AddressInfoList {
  addrinfo* list = nullptr;
  AddressInfoList() = default;
  AddressInfoList(const AddressInfoList&) = delete;
  AddressInfoList& operator=(const AddressInfoList&) = delete;
  ~AddressInfoList() {
    if (list != nullptr) IdPosixSocket::FreeAddrInfo(list);
  }
};

// Socket sets raise through the stack's result check; a set is only used
// while its user holds a use of the shared stack.
[[noreturn]] void RaiseLastSetError() {
  if (SharedBSDStack == nullptr) RaiseAssertion("Lib/System/IdStackPosix", __LINE__);
  SharedBSDStack->ThrowLastSocketError();
}

}  // namespace

std::unique_ptr<TIdStack> TIdStackPosix::Create() { return std::make_unique<TIdStackPosix>(); }

std::string TIdStackPosix::LookupHostAddress(const std::string& name, TIdIPVersion ipVersion) {
  addrinfo hints{};
  hints.ai_family = IPVersionFamily(ipVersion);
  hints.ai_socktype = SOCK_STREAM;
  AddressInfoList answers;
  const int result = IdPosixSocket::GetAddrInfo(name.c_str(), nullptr, &hints, &answers.list);
  if (result != 0) ThrowSocketError(AddressInfoErrorToSocketError(result));
  // Success without an answer: report it as a name without an address.
  const addrinfo* first = answers.list;
  if (first == nullptr || first->ai_addr == nullptr) ThrowSocketError(IdSocketErrors::WSANO_DATA);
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

std::string TIdStackPosix::GetLocalHostName() {
  char buffer[250] = {};
  // The result is not examined: a failure leaves the empty text.
  IdPosixSocket::GetHostName(buffer, sizeof buffer - 1);
  return std::string(buffer);
}

void TIdStackPosix::Bind(TIdStackSocketHandle handle, const std::string& address,
                         std::uint16_t port, TIdIPVersion ipVersion) {
  SocketAddress target = MakeSocketAddress(*this, address, port, ipVersion, true);
  CheckSocketResult(IdPosixSocket::Bind(Descriptor(handle), target.Address(), target.length));
}

void TIdStackPosix::Connect(TIdStackSocketHandle handle, const std::string& address,
                            std::uint16_t port, TIdIPVersion ipVersion) {
  SocketAddress target = MakeSocketAddress(*this, address, port, ipVersion, false);
  CheckSocketResult(IdPosixSocket::Connect(Descriptor(handle), target.Address(), target.length));
}

bool TIdStackPosix::StartConnect(TIdStackSocketHandle handle, const std::string& address,
                                 std::uint16_t port, TIdIPVersion ipVersion) {
  SocketAddress target = MakeSocketAddress(*this, address, port, ipVersion, false);
  return CheckSocketResult(
             IdPosixSocket::StartConnect(Descriptor(handle), target.Address(), target.length)) == 0;
}

bool TIdStackPosix::WaitConnect(TIdStackSocketHandle handle, std::int32_t timeoutMs) {
  const int waitMs = timeoutMs == TimeoutInfinite ? -1 : std::max(timeoutMs, 0);
  return CheckSocketResult(IdPosixSocket::WaitConnect(Descriptor(handle), waitMs)) == 1;
}

void TIdStackPosix::Disconnect(TIdStackSocketHandle handle) {
  RawShutdown(handle, SHUT_WR);
  RawClose(handle);
}

void TIdStackPosix::InterruptConnect(TIdStackSocketHandle handle) {
  RawShutdown(handle, SHUT_RDWR);
}

void TIdStackPosix::GetPeerAddress(TIdStackSocketHandle handle, std::string& address,
                                   std::uint16_t& port, TIdIPVersion& ipVersion) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  CheckSocketResult(IdPosixSocket::GetPeerName(Descriptor(handle),
                                               reinterpret_cast<sockaddr*>(&storage), &length));
  ReadSocketAddress(*this, storage, address, port, ipVersion);
}

void TIdStackPosix::GetLocalAddress(TIdStackSocketHandle handle, std::string& address,
                                    std::uint16_t& port, TIdIPVersion& ipVersion) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  CheckSocketResult(IdPosixSocket::GetSockName(Descriptor(handle),
                                               reinterpret_cast<sockaddr*>(&storage), &length));
  ReadSocketAddress(*this, storage, address, port, ipVersion);
}

void TIdStackPosix::Listen(TIdStackSocketHandle handle, int backlog) {
  CheckSocketResult(IdPosixSocket::Listen(Descriptor(handle), backlog));
}

TIdStackSocketHandle TIdStackPosix::Accept(TIdStackSocketHandle handle, std::string& address,
                                           std::uint16_t& port, TIdIPVersion& ipVersion) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  const int accepted = CheckSocketResult(IdPosixSocket::Accept(
      Descriptor(handle), reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC));
  try {
    ReadSocketAddress(*this, storage, address, port, ipVersion);
  } catch (...) {
    RawClose(static_cast<TIdStackSocketHandle>(accepted));
    throw;
  }
  return static_cast<TIdStackSocketHandle>(accepted);
}

std::uint16_t TIdStackPosix::HostToNet16(std::uint16_t value) { return htons(value); }
std::uint32_t TIdStackPosix::HostToNet32(std::uint32_t value) { return htonl(value); }
std::uint16_t TIdStackPosix::NetToHost16(std::uint16_t value) { return ntohs(value); }
std::uint32_t TIdStackPosix::NetToHost32(std::uint32_t value) { return ntohl(value); }

int TIdStackPosix::GetLastSocketError() { return LastSocketError(); }

void TIdStackPosix::SetLastSocketError(int code) { ::SetLastSocketError(code); }

std::int32_t TIdStackPosix::ReadSocketOption(TIdStackSocketHandle handle, int level, int name) {
  std::int32_t value = 0;
  int length = sizeof value;
  RawGetOption(handle, level, name, &value, length);
  return value;
}

void TIdStackPosix::WriteSocketOption(TIdStackSocketHandle handle, int level, int name,
                                      std::int32_t value) {
  RawSetOption(handle, level, name, &value, sizeof value);
}

TIdStack::OptionNames TIdStackPosix::Options() const {
  return {SOL_SOCKET, SO_REUSEADDR, SO_BROADCAST, SO_TYPE, IPPROTO_TCP, TCP_NODELAY, SOCK_STREAM};
}

int TIdStackPosix::RawClose(TIdStackSocketHandle handle) {
  return IdPosixSocket::Close(Descriptor(handle));
}

int TIdStackPosix::RawReceive(TIdStackSocketHandle handle, void* buffer, int length, int flags) {
  const auto size = static_cast<std::size_t>(std::max(length, 0));
  return static_cast<int>(IdPosixSocket::Recv(Descriptor(handle), buffer, size, flags));
}

int TIdStackPosix::RawSend(TIdStackSocketHandle handle, const void* buffer, int length,
                           int flags) {
  const auto size = static_cast<std::size_t>(std::max(length, 0));
  return CheckSocketResult(static_cast<int>(
      IdPosixSocket::Send(Descriptor(handle), buffer, size, flags | MSG_NOSIGNAL)));
}

int TIdStackPosix::RawShutdown(TIdStackSocketHandle handle, int how) {
  return IdPosixSocket::Shutdown(Descriptor(handle), how);
}

int TIdStackPosix::RawSetOption(TIdStackSocketHandle handle, int level, int name,
                                const void* value, int length) {
  return CheckSocketResult(IdPosixSocket::SetSockOpt(Descriptor(handle), level, name, value,
                                                     static_cast<socklen_t>(length)));
}

int TIdStackPosix::RawGetOption(TIdStackSocketHandle handle, int level, int name, void* value,
                                int& length) {
  auto size = static_cast<socklen_t>(length);
  const int result =
      CheckSocketResult(IdPosixSocket::GetSockOpt(Descriptor(handle), level, name, value, &size));
  length = static_cast<int>(size);
  return result;
}

TIdStackSocketHandle TIdStackPosix::RawSocket(int family, int socketType, int protocol, bool) {
  const int fd = IdPosixSocket::Socket(family, socketType | SOCK_CLOEXEC, protocol);
  return fd == -1 ? Id_INVALID_SOCKET : static_cast<TIdStackSocketHandle>(fd);
}

void TIdStackPosix::SetBlockingMode(TIdStackSocketHandle handle, bool blocking) {
  CheckSocketResult(IdPosixSocket::SetNonBlocking(Descriptor(handle), !blocking));
}

// Socket sets.

std::unique_ptr<TIdSocketList> TIdSocketListPosix::Create() {
  return std::make_unique<TIdSocketListPosix>();
}

TIdStackSocketHandle TIdSocketListPosix::ItemAt(int index) {
  TIdLockGuard guard(lock_);
  if (index < 0 || index >= set_.count) {
    EIdStackSetSizeExceeded::RaiseWithMessage(std::string(texts::RSSetSizeExceeded));
  }
  return set_.handles[static_cast<std::size_t>(index)];
}

void TIdSocketListPosix::Add(TIdStackSocketHandle handle) {
  TIdLockGuard guard(lock_);
  if (set_.count >= Capacity) {
    EIdStackSetSizeExceeded::RaiseWithMessage(std::string(texts::RSSetSizeExceeded));
  }
  set_.handles[static_cast<std::size_t>(set_.count++)] = handle;
}

std::unique_ptr<TIdSocketList> TIdSocketListPosix::Clone() {
  auto clone = std::make_unique<TIdSocketListPosix>();
  clone->set_ = Copy();
  return clone;
}

int TIdSocketListPosix::Count() {
  TIdLockGuard guard(lock_);
  return set_.count;
}

void TIdSocketListPosix::Remove(TIdStackSocketHandle handle) {
  TIdLockGuard guard(lock_);
  for (int i = 0; i < set_.count; ++i) {
    if (set_.handles[static_cast<std::size_t>(i)] != handle) continue;
    // The last handle fills the gap; nothing shifts.
    --set_.count;
    set_.handles[static_cast<std::size_t>(i)] = set_.handles[static_cast<std::size_t>(set_.count)];
    set_.handles[static_cast<std::size_t>(set_.count)] = 0;
    return;
  }
}

void TIdSocketListPosix::Clear() {
  TIdLockGuard guard(lock_);
  set_.count = 0;
}

bool TIdSocketListPosix::Contains(TIdStackSocketHandle handle) {
  TIdLockGuard guard(lock_);
  const auto end = set_.handles.begin() + set_.count;
  return std::find(set_.handles.begin(), end, handle) != end;
}

TIdSocketListPosix::Snapshot TIdSocketListPosix::Copy() {
  TIdLockGuard guard(lock_);
  return set_;
}

void TIdSocketListPosix::Assign(const Snapshot& snapshot) {
  TIdLockGuard guard(lock_);
  set_ = snapshot;
}

bool TIdSocketListPosix::WaitReadable(std::int32_t timeoutMs) {
  Snapshot copy = Copy();
  return SelectSets(&copy, nullptr, nullptr, timeoutMs);
}

bool TIdSocketListPosix::WaitReadableList(std::unique_ptr<TIdSocketList>& ready,
                                          std::int32_t timeoutMs) {
  Snapshot copy = Copy();
  if (!SelectSets(&copy, nullptr, nullptr, timeoutMs)) return false;
  if (!ready) ready = NewSocketList();
  if (auto* posix = dynamic_cast<TIdSocketListPosix*>(ready.get())) {
    posix->Assign(copy);
    return true;
  }
  ready->Clear();
  for (int i = 0; i < copy.count; ++i) ready->Add(copy.handles[static_cast<std::size_t>(i)]);
  return true;
}

bool TIdSocketListPosix::SelectLists(TIdSocketListPosix* readSet, TIdSocketListPosix* writeSet,
                                     TIdSocketListPosix* errorSet, std::int32_t timeoutMs) {
  Snapshot readCopy, writeCopy, errorCopy;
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

bool TIdSocketListPosix::SelectSets(Snapshot* readSet, Snapshot* writeSet, Snapshot* errorSet,
                                    std::int32_t timeoutMs) {
  // What select reports for each kind of set: readable includes the peer's
  // close and a pending error; writable includes a pending error (a failed
  // connect); the error set takes urgent data and pending errors.
  struct Kind {
    Snapshot* set;
    short events;
    short readyWhen;
  };
  const Kind kinds[] = {
      {readSet, POLLIN, POLLIN | POLLHUP | POLLERR},
      {writeSet, POLLOUT, POLLOUT | POLLERR},
      {errorSet, POLLPRI, POLLPRI | POLLERR},
  };

  if (timeoutMs < 0 && timeoutMs != TimeoutInfinite) {
    ::SetLastSocketError(IdSocketErrors::WSAEINVAL);
    RaiseLastSetError();
  }

  std::array<pollfd, 3 * Capacity> entries{};
  nfds_t used = 0;
  for (const Kind& kind : kinds) {
    if (kind.set == nullptr) continue;
    for (int i = 0; i < kind.set->count; ++i) {
      const TIdStackSocketHandle handle = kind.set->handles[static_cast<std::size_t>(i)];
      // poll skips a negative descriptor without a word; select refuses a
      // handle that is no socket, and so does this wait.
      if (handle > static_cast<TIdStackSocketHandle>(std::numeric_limits<int>::max())) {
        ::SetLastSocketError(IdSocketErrors::WSAENOTSOCK);
        RaiseLastSetError();
      }
      entries[used++] = pollfd{Descriptor(handle), kind.events, 0};
    }
  }
  // Waiting on no socket at all would only sleep (or, without a limit, never
  // return); select refuses it at once, and so does this wait.
  if (used == 0) {
    ::SetLastSocketError(IdSocketErrors::WSAEINVAL);
    RaiseLastSetError();
  }

  const int waitMs = timeoutMs == TimeoutInfinite ? -1 : timeoutMs;
  if (IdPosixSocket::Poll(entries.data(), used, waitMs) == -1) RaiseLastSetError();

  // Reduce each set to its ready handles, keeping their order.
  bool anyReady = false;
  nfds_t next = 0;
  for (const Kind& kind : kinds) {
    if (kind.set == nullptr) continue;
    Snapshot& set = *kind.set;
    int kept = 0;
    for (int i = 0; i < set.count; ++i) {
      if ((entries[next++].revents & kind.readyWhen) != 0) {
        set.handles[static_cast<std::size_t>(kept++)] = set.handles[static_cast<std::size_t>(i)];
      }
    }
    set.count = kept;
    anyReady = anyReady || kept > 0;
  }
  return anyReady;
}
