/*
 * Turns address values into system socket addresses and back, runs the socket calls, and keeps a
 * locked set of handles for waiting on several sockets. Lookups, bind and connect go through the
 * two conversion helpers. A system call comes back as a result paired with its error code, which
 * the checked methods turn into an exception and the Raw methods hand on untouched. The socket
 * list shares one descriptor set between threads: its waits take a copy, let SelectSets narrow
 * that copy to the ready handles, and then drop it or assign it to a list.
 */
#include "IdStackBSDBase.h"

#include <algorithm>
#include <cstring>

#include "IdException.h"
#include "IdResourceStrings.h"
#include "IdSocketTypes.h"

namespace texts = vantick::texts;

std::unique_ptr<TIdSocketList> CreatePlatformSocketList() { return TIdSocketListBSD::Create(); }

// The switch has no default, so a value outside the two enumerators falls through to the raise
// after it.
int IPVersionFamily(TIdIPVersion ipVersion) {
  switch (ipVersion) {
    case Id_IPv4: return AF_INET;
    case Id_IPv6: return AF_INET6;
  }
  TIdStack::ThrowIPVersionUnsupported();
}

namespace {

// A socket address built from an address value, as Bind and Connect need it.
struct SocketAddress {
  sockaddr_storage storage{};
  TIdSocketAddressLength length = 0;
  // The pointer refers into this object, so it is valid only while the SocketAddress lives.
  // Callers keep it in a local for the length of the system call.
  sockaddr* Address() { return reinterpret_cast<sockaddr*>(&storage); }
};

// The socket address of `address` and `port`, in a buffer that starts as
// zero bytes, with the length that the family needs.
SocketAddress MakeSocketAddress(TIdStackBSDBase& stack, const TIdIPAddress& address,
                                std::uint16_t port) {
  SocketAddress result;
  // The span's size is not checked here: the copies below rely on 4 bytes for IPv4 and 16 for
  // IPv6.
  const std::span<const std::uint8_t> bytes = address.Bytes();
  switch (address.Version()) {
    case Id_IPv4: {
      sockaddr_in in{};
      in.sin_family = AF_INET;
      // Socket addresses carry the port with its high byte first. Port 80 is 0x0050, which a
      // little-endian machine must store as 0x5000 to get the bytes 00 50.
      in.sin_port = stack.HostToNet16(port);
      std::memcpy(&in.sin_addr, bytes.data(), 4);
      // The address is built in its own type and copied over as bytes, so the storage is never
      // accessed through a pointer to another structure type.
      std::memcpy(&result.storage, &in, sizeof in);
      result.length = sizeof in;
      return result;
    }
    case Id_IPv6: {
      // Value-initialised, so the flow information and scope id stay zero: the address bytes and
      // the port are all that is carried over.
      sockaddr_in6 in6{};
      in6.sin6_family = AF_INET6;
      in6.sin6_port = stack.HostToNet16(port);
      std::memcpy(&in6.sin6_addr, bytes.data(), 16);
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
                       TIdIPAddress& address, std::uint16_t& port) {
  if (storage.ss_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &storage, sizeof in);
    address = TIdIPAddress::FromBytes(
        Id_IPv4, std::span(reinterpret_cast<const std::uint8_t*>(&in.sin_addr), 4));
    // Set after the address has been built, so an exception from FromBytes leaves both outputs as
    // they were.
    port = stack.NetToHost16(in.sin_port);
    return;
  }
  if (storage.ss_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &storage, sizeof in6);
    address = TIdIPAddress::FromBytes(
        Id_IPv6, std::span(reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr), 16));
    port = stack.NetToHost16(in6.sin6_port);
    return;
  }
  TIdStack::ThrowIPVersionUnsupported();
}

// Frees a getaddrinfo list on every path out of a lookup.
struct AddressInfoList {
  addrinfo* list = nullptr;
  AddressInfoList() = default;
  // Copying is deleted because two owners of one list would free it twice.
  AddressInfoList(const AddressInfoList&) = delete;
  AddressInfoList& operator=(const AddressInfoList&) = delete;
  ~AddressInfoList() {
    // The pointer stays null when a lookup fails before producing a list, and the system's free
    // call is not specified to accept null.
    if (list != nullptr) IdSocketCall::FreeAddrInfo(list);
  }
};

}  // namespace

TIdIPAddress TIdStackBSDBase::LookupHostAddress(const std::string& name, TIdIPVersion ipVersion) {
  addrinfo hints{};
  hints.ai_family = IPVersionFamily(ipVersion);
  // Without a socket type the resolver may list the same address once for each type, such as
  // stream and datagram.
  hints.ai_socktype = SOCK_STREAM;
  AddressInfoList answers;
  const TIdSocketResult lookup =
      IdSocketCall::GetAddrInfo(name.c_str(), nullptr, &hints, &answers.list);
  // The resolver has its own error numbering, so the outcome is translated into a socket error
  // code before it is raised.
  if (lookup.result != 0) ThrowSocketError(IdSocketCall::AddressInfoError(lookup));
  // Success without an answer: report it as a name without an address.
  const addrinfo* first = answers.list;
  if (first == nullptr || first->ai_addr == nullptr) ThrowSocketError(Id_WSANO_DATA);
  // Guards the promise that the result has the requested version, even if the resolver answers
  // with another family.
  if (first->ai_family != hints.ai_family) ThrowIPVersionUnsupported();
  sockaddr_storage storage{};
  // Copies no more than the answer holds and no more than the storage has room for. An IPv4 answer
  // of 16 bytes fills the first 16, and the rest stays zero.
  std::memcpy(&storage, first->ai_addr,
              std::min<std::size_t>(first->ai_addrlen, sizeof storage));
  TIdIPAddress address;
  // ReadSocketAddress needs somewhere to put a port. The lookup named no service, so the value is
  // dropped.
  std::uint16_t port = 0;
  ReadSocketAddress(*this, storage, address, port);
  return address;
}

std::vector<TIdIPAddress> TIdStackBSDBase::LookupHostAddresses(const std::string& name,
                                                              std::optional<TIdIPVersion> ipVersion) {
  addrinfo hints{};
  // Without a version the resolver is asked for both families at once, and the answers keep the
  // order it gives them.
  hints.ai_family = ipVersion ? IPVersionFamily(*ipVersion) : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddressInfoList answers;
  const TIdSocketResult lookup =
      IdSocketCall::GetAddrInfo(name.c_str(), nullptr, &hints, &answers.list);
  if (lookup.result != 0) ThrowSocketError(IdSocketCall::AddressInfoError(lookup));
  std::vector<TIdIPAddress> addresses;
  for (const addrinfo* answer = answers.list; answer != nullptr; answer = answer->ai_next) {
    // Families the library cannot probe are passed over, not raised.
    if (answer->ai_addr == nullptr || (answer->ai_family != AF_INET && answer->ai_family != AF_INET6)) continue;
    sockaddr_storage storage{};
    std::memcpy(&storage, answer->ai_addr, std::min<std::size_t>(answer->ai_addrlen, sizeof storage));
    TIdIPAddress address;
    std::uint16_t port = 0;
    ReadSocketAddress(*this, storage, address, port);
    // A linear search drops repeats and keeps the first occurrence, so answers A, B, A become A,
    // B.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
  }
  // Reached with an empty list from the resolver, and also when every answer was passed over
  // above.
  if (addresses.empty()) ThrowSocketError(Id_WSANO_DATA);
  return addresses;
}

std::string TIdStackBSDBase::GetLocalHostName() {
  // One byte more than the call may use, so that the text always ends.
  char buffer[251] = {};
  // The result is not examined: a failure leaves the empty text.
  IdSocketCall::GetHostName(buffer, 250);
  return std::string(buffer);
}

void TIdStackBSDBase::Bind(TIdStackSocketHandle handle, const TIdIPAddress& address,
                           std::uint16_t port) {
  SocketAddress target = MakeSocketAddress(*this, address, port);
  CheckSocketResult(IdSocketCall::Bind(handle, target.Address(), target.length));
}

void TIdStackBSDBase::Connect(TIdStackSocketHandle handle, const TIdIPAddress& address,
                              std::uint16_t port) {
  SocketAddress target = MakeSocketAddress(*this, address, port);
  CheckSocketResult(IdSocketCall::Connect(handle, target.Address(), target.length));
}

// True means that the connection was complete at once, with result 0. Any other result that does
// not raise gives false, and the caller has to wait for the outcome.
bool TIdStackBSDBase::StartConnect(TIdStackSocketHandle handle, const TIdIPAddress& address,
                                   std::uint16_t port) {
  SocketAddress target = MakeSocketAddress(*this, address, port);
  return CheckSocketResult(
             IdSocketCall::StartConnect(handle, target.Address(), target.length)) == 0;
}

void TIdStackBSDBase::Disconnect(TIdStackSocketHandle handle) {
  // SHUT_WR and SD_SEND: the same value on both systems.
  RawShutdown(handle, 1);
  // Closing comes last because the handle is no longer valid afterwards. It runs even if the
  // shutdown failed, for instance on a socket that was never connected.
  RawClose(handle);
}

void TIdStackBSDBase::GetPeerAddress(TIdStackSocketHandle handle, TIdIPAddress& address,
                                     std::uint16_t& port) {
  sockaddr_storage storage{};
  // Goes in as the room offered and comes back as the size used. The returned size is not read,
  // since the family tells how much of the storage matters.
  TIdSocketAddressLength length = kAddressBufferLength;
  CheckSocketResult(
      IdSocketCall::GetPeerName(handle, reinterpret_cast<sockaddr*>(&storage), &length));
  ReadSocketAddress(*this, storage, address, port);
}

void TIdStackBSDBase::GetLocalAddress(TIdStackSocketHandle handle, TIdIPAddress& address,
                                      std::uint16_t& port) {
  sockaddr_storage storage{};
  TIdSocketAddressLength length = kAddressBufferLength;
  CheckSocketResult(
      IdSocketCall::GetSockName(handle, reinterpret_cast<sockaddr*>(&storage), &length));
  ReadSocketAddress(*this, storage, address, port);
}

void TIdStackBSDBase::Listen(TIdStackSocketHandle handle, int backlog) {
  CheckSocketResult(IdSocketCall::Listen(handle, backlog));
}

TIdStackSocketHandle TIdStackBSDBase::Accept(TIdStackSocketHandle handle, TIdIPAddress& address,
                                             std::uint16_t& port) {
  sockaddr_storage storage{};
  TIdSocketAddressLength length = kAddressBufferLength;
  const TIdNewSocket made =
      IdSocketCall::Accept(handle, reinterpret_cast<sockaddr*>(&storage), &length);
  // The error code travels with the result, so it does not depend on the thread's last error still
  // being intact.
  if (made.handle == Id_INVALID_SOCKET) ThrowSocketError(made.error);
  const TIdStackSocketHandle accepted = made.handle;
  // Until the return, this method is the sole holder of the new handle. If reading the peer's
  // address raises, the handle must be closed here or it would leak.
  try {
    ReadSocketAddress(*this, storage, address, port);
  } catch (...) {
    RawClose(accepted);
    throw;
  }
  return accepted;
}

std::uint16_t TIdStackBSDBase::HostToNet16(std::uint16_t value) {
  return IdSocketCall::HostToNet16(value);
}
std::uint32_t TIdStackBSDBase::HostToNet32(std::uint32_t value) {
  return IdSocketCall::HostToNet32(value);
}
std::uint16_t TIdStackBSDBase::NetToHost16(std::uint16_t value) {
  return IdSocketCall::NetToHost16(value);
}
std::uint32_t TIdStackBSDBase::NetToHost32(std::uint32_t value) {
  return IdSocketCall::NetToHost32(value);
}

int TIdStackBSDBase::GetLastSocketError() { return IdSocketCall::GetLastSocketError(); }

void TIdStackBSDBase::SetLastSocketError(int code) { IdSocketCall::SetLastSocketError(code); }

std::int32_t TIdStackBSDBase::ReadSocketOption(TIdStackSocketHandle handle, int level, int name) {
  // Zeroed, since Windows gives some Boolean options back in fewer bytes.
  std::int32_t value = 0;
  int length = sizeof value;
  // The length goes in as 4, the size of the value. The size that comes back is not examined.
  CheckSocketResult(RawGetOption(handle, level, name, &value, length));
  return value;
}

void TIdStackBSDBase::WriteSocketOption(TIdStackSocketHandle handle, int level, int name,
                                        std::int32_t value) {
  CheckSocketResult(RawSetOption(handle, level, name, &value, sizeof value));
}

TIdStack::OptionNames TIdStackBSDBase::Options() const {
  // The values are positional: their order must match the members of OptionNames, or callers would
  // set the wrong option without an error.
  return {SOL_SOCKET, SO_REUSEADDR, SO_BROADCAST, SO_TYPE, IPPROTO_TCP, TCP_NODELAY, SOCK_STREAM};
}

void TIdStackBSDBase::SetBlockingMode(TIdStackSocketHandle handle, bool blocking) {
  // The call takes the opposite sense, so blocking = true passes false for non-blocking.
  CheckSocketResult(IdSocketCall::SetNonBlocking(handle, !blocking));
}

std::string TIdStackBSDBase::SocketErrorMessage(int code) {
  // This one code gets its text here; all others go to the base class.
  if (code == Id_WSAHOST_NOT_FOUND) {
    return FormatText(texts::RSSocketError, {code, texts::RSStackHOST_NOT_FOUND});
  }
  return TIdStack::SocketErrorMessage(code);
}

TIdStackSocketHandle TIdStackBSDBase::CreateSocket(int socketType, int protocol,
                                                   TIdIPVersion ipVersion, bool overlapped) {
  // Worked out before the socket is made, so an unsupported version raises with no handle to clean
  // up.
  const int family = IPVersionFamily(ipVersion);
  const TIdNewSocket made = RawSocket(family, socketType, protocol, overlapped);
  if (made.handle == Id_INVALID_SOCKET) ThrowSocketError(made.error);
  return made.handle;
}

// Unlike Receive and Send, the result is dropped, so a failed close raises nothing.
void TIdStackBSDBase::Close(TIdStackSocketHandle handle) { RawClose(handle); }

int TIdStackBSDBase::Receive(TIdStackSocketHandle handle, std::uint8_t* buffer, int length) {
  return CheckSocketResult(RawReceive(handle, buffer, length, 0));
}

int TIdStackBSDBase::Send(TIdStackSocketHandle handle, const std::uint8_t* buffer, int length) {
  return CheckSocketResult(RawSend(handle, buffer, length, 0));
}

TIdSocketResult TIdStackBSDBase::RawClose(TIdStackSocketHandle handle) {
  return IdSocketCall::Close(handle);
}

TIdSocketResult TIdStackBSDBase::RawReceive(TIdStackSocketHandle handle, void* buffer, int length,
                                            int flags) {
  return IdSocketCall::Receive(handle, buffer, length, flags);
}

TIdSocketResult TIdStackBSDBase::RawSend(TIdStackSocketHandle handle, const void* buffer,
                                         int length, int flags) {
  return IdSocketCall::Send(handle, buffer, length, flags);
}

TIdSocketResult TIdStackBSDBase::RawShutdown(TIdStackSocketHandle handle, int how) {
  return IdSocketCall::Shutdown(handle, how);
}

TIdSocketResult TIdStackBSDBase::RawSetOption(TIdStackSocketHandle handle, int level, int name,
                                              const void* value, int length) {
  return IdSocketCall::SetOption(handle, level, name, value, length);
}

TIdSocketResult TIdStackBSDBase::RawGetOption(TIdStackSocketHandle handle, int level, int name,
                                              void* value, int& length) {
  return IdSocketCall::GetOption(handle, level, name, value, length);
}

// A bare result carries no code, so the check relies on the thread's last socket error. Call this
// straight after the failed operation, before another socket call can change that error.
bool TIdStackBSDBase::IsWouldBlock(int result) {
  return CheckSocketResult(result, {Id_WSAEWOULDBLOCK}) != 0;
}

// With the code in the outcome, other socket calls may come between the operation and this check.
bool TIdStackBSDBase::IsWouldBlock(TIdSocketResult outcome) {
  return CheckSocketResult(outcome, {Id_WSAEWOULDBLOCK}) != 0;
}

// Socket sets.

std::unique_ptr<TIdSocketList> TIdSocketListBSD::Create() {
  return std::make_unique<TIdSocketListBSD>();
}

void TIdSocketListBSD::RaiseSetError(int code) {
  // A set has no stack of its own to raise through, so a missing shared stack is reported as a
  // failed assertion instead of being dereferenced.
  if (SharedStack == nullptr) RaiseAssertion("Lib/System/IdStackBSDBase", __LINE__);
  SharedStack->ThrowSocketError(code);
}

int TIdSocketListBSD::CheckSetResult(TIdSocketResult outcome) {
  if (outcome.Failed()) RaiseSetError(outcome.error);
  return outcome.result;
}

TIdStackSocketHandle TIdSocketListBSD::ItemAt(int index) {
  TIdLockGuard guard(lock_);
  // The negative test comes before the cast to unsigned. With 3 handles, indexes 0 to 2 pass,
  // while -1 and 3 raise.
  if (index < 0 || static_cast<std::uint32_t>(index) >= set_.count) {
    EIdStackSetSizeExceeded::RaiseWithMessage(std::string(texts::RSSetSizeExceeded));
  }
  return set_.handles[index];
}

void TIdSocketListBSD::Add(TIdStackSocketHandle handle) {
  TIdLockGuard guard(lock_);
  // Handles are not checked for duplicates, so adding one twice uses two slots. The 65th Add
  // raises and leaves the set unchanged.
  if (set_.count >= Capacity) {
    EIdStackSetSizeExceeded::RaiseWithMessage(std::string(texts::RSSetSizeExceeded));
  }
  set_.handles[set_.count++] = handle;
}

std::unique_ptr<TIdSocketList> TIdSocketListBSD::Clone() {
  auto clone = std::make_unique<TIdSocketListBSD>();
  // Copy locks this set. The clone's own lock is not needed, as no other thread can reach the
  // clone yet.
  clone->set_ = Copy();
  return clone;
}

int TIdSocketListBSD::Count() {
  TIdLockGuard guard(lock_);
  return static_cast<int>(set_.count);
}

// Takes out the first match only, and does nothing if the handle is absent. Removing 5 from {5, 7,
// 9} gives {9, 7}, so indexes from before a Remove may name another handle afterwards.
void TIdSocketListBSD::Remove(TIdStackSocketHandle handle) {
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

void TIdSocketListBSD::Clear() {
  TIdLockGuard guard(lock_);
  // The old handles stay in their slots, which does no harm because readers stop at the count.
  set_.count = 0;
}

TIdSocketListBSD::DescriptorSet TIdSocketListBSD::Copy() {
  TIdLockGuard guard(lock_);
  // The returned copy is made before the guard releases the lock, so it never mixes two states of
  // the set.
  return set_;
}

void TIdSocketListBSD::Assign(const DescriptorSet& set) {
  TIdLockGuard guard(lock_);
  set_ = set;
}

bool TIdSocketListBSD::WaitReadable(std::int32_t timeoutMs) {
  // SelectSets strips the handles that are not ready from what it is given. Working on a copy
  // keeps this set whole for the next wait.
  DescriptorSet copy = Copy();
  return SelectSets(&copy, nullptr, nullptr, timeoutMs);
}

bool TIdSocketListBSD::WaitReadableList(std::unique_ptr<TIdSocketList>& ready,
                                        std::int32_t timeoutMs) {
  DescriptorSet copy = Copy();
  // On a timeout `ready` is left exactly as the caller passed it, null or with its old contents.
  if (!SelectSets(&copy, nullptr, nullptr, timeoutMs)) return false;
  if (!ready) ready = NewSocketList();
  // A list of the same type takes the whole result in one step under its lock. Another
  // implementation is emptied and refilled through the interface, one handle at a time.
  if (auto* same = dynamic_cast<TIdSocketListBSD*>(ready.get())) {
    same->Assign(copy);
    return true;
  }
  ready->Clear();
  for (std::uint32_t i = 0; i < copy.count; ++i) ready->Add(copy.handles[i]);
  return true;
}

bool TIdSocketListBSD::SelectLists(TIdSocketListBSD* readSet, TIdSocketListBSD* writeSet,
                                   TIdSocketListBSD* errorSet, std::int32_t timeoutMs) {
  // Each list is locked just for its own copy, so no two list locks are held together and the
  // order of the arguments cannot cause a deadlock.
  DescriptorSet readCopy, writeCopy, errorCopy;
  if (readSet != nullptr) readCopy = readSet->Copy();
  if (writeSet != nullptr) writeCopy = writeSet->Copy();
  if (errorSet != nullptr) errorCopy = errorSet->Copy();
  const bool anyReady = SelectSets(readSet != nullptr ? &readCopy : nullptr,
                                   writeSet != nullptr ? &writeCopy : nullptr,
                                   errorSet != nullptr ? &errorCopy : nullptr, timeoutMs);
  // Reached after a timeout too, when the given lists end up empty. If SelectSets raises, these
  // lines are skipped and the lists keep their handles.
  if (readSet != nullptr) readSet->Assign(readCopy);
  if (writeSet != nullptr) writeSet->Assign(writeCopy);
  if (errorSet != nullptr) errorSet->Assign(errorCopy);
  return anyReady;
}
