/*
 * Keeps one process-wide socket stack alive while its use count is above zero, and supplies the
 * stack behaviour that can be built from the platform class's virtual calls. The first acquire
 * builds the stack through a replaceable factory and the last release destroys it, both under one
 * lock that also guards the count. Failed socket results pass through the result checks into a
 * single raise, which picks the exception type and takes its text from the error table. Host names
 * are tried as address text first and reach the resolver only when that fails.
 */
#include "IdStack.h"

#include <algorithm>
#include <utility>

#include "IdException.h"
#include "IdResourceStrings.h"

namespace texts = vantick::texts;

// The platform's classes; tests may install others or leave them empty.
TIdStackClass SharedStackClass = &CreatePlatformStack;
TIdStack* SharedStack = nullptr;
TIdSocketListClass SocketListClass = &CreatePlatformSocketList;

namespace {

// Guarded by SharedStackLock. SharedStack is built when this leaves 0 and destroyed when it
// returns to 0.
std::uint32_t gSharedStackUsers = 0;

// Created on first use and never destroyed, so that a component released
// during static destruction still finds it.
TIdCriticalSection& SharedStackLock() {
  // The language makes this first initialisation thread-safe, so two threads racing to acquire
  // still get the same lock.
  static TIdCriticalSection* lock = new TIdCriticalSection;
  return *lock;
}

struct SocketErrorEntry {
  int code;
  std::string_view text;
};

// The base table: the rows with an errno (every one of them has its text).
// The others have none here; the resolver's text comes with the BSD stacks.
#define VANTICK_SOCKET_ERROR_TEXT(name, code, errnoName, text) {code, text},
#define VANTICK_SOCKET_ERROR_WITHOUT_TEXT(name, code, text)
constexpr SocketErrorEntry kSocketErrorTexts[] = {VANTICK_SOCKET_ERRORS(
    VANTICK_SOCKET_ERROR_TEXT, VANTICK_SOCKET_ERROR_WITHOUT_TEXT, VANTICK_SOCKET_ERROR_WITHOUT_TEXT)};
#undef VANTICK_SOCKET_ERROR_WITHOUT_TEXT
#undef VANTICK_SOCKET_ERROR_TEXT

}  // namespace

// The returned view points at a string literal, so it stays valid for the life of the process. A
// code without a row, such as 11001, gives an empty view.
std::string_view SocketErrorText(int code) {
  for (const auto& entry : kSocketErrorTexts) {
    if (entry.code == code) return entry.text;
  }
  return {};
}

std::optional<TIdTcpConnectInfo> TIdStack::ReadTcpConnectInfo(TIdStackSocketHandle) { return std::nullopt; }

TIdInterfaceBinding TIdStack::CheckInterface(const std::string&) { return TIdInterfaceBinding::NotSupported; }

void TIdStack::BindToInterface(TIdStackSocketHandle, const std::string&) { ThrowSocketError(Id_WSAEOPNOTSUPP); }

// Converts each half and then exchanges them. With a HostToNet32 that reverses bytes,
// 0x0102030405060708 gives low 0x08070605 and high 0x04030201, joined as 0x0807060504030201.
std::uint64_t TIdStack::HostToNet64(std::uint64_t value) {
  const auto low = HostToNet32(static_cast<std::uint32_t>(value));
  const auto high = HostToNet32(static_cast<std::uint32_t>(value >> 32));
  return (static_cast<std::uint64_t>(low) << 32) | high;
}

std::uint64_t TIdStack::NetToHost64(std::uint64_t value) {
  const auto low = NetToHost32(static_cast<std::uint32_t>(value));
  const auto high = NetToHost32(static_cast<std::uint32_t>(value >> 32));
  return (static_cast<std::uint64_t>(low) << 32) | high;
}

IPv6Words TIdStack::HostToNetIPv6(const IPv6Words& words) {
  IPv6Words out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = HostToNet16(words[i]);
  return out;
}

IPv6Words TIdStack::NetToHostIPv6(const IPv6Words& words) {
  IPv6Words out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = NetToHost16(words[i]);
  return out;
}

std::string TIdStack::SocketErrorMessage(int code) {
  return FormatText(texts::RSSocketError, {code, SocketErrorText(code)});
}

void TIdStack::ThrowSocketError(int code) {
  std::string message = SocketErrorMessage(code);
  if (code == Id_WSAENOTSOCK) throw EIdNotASocket(code, std::move(message));
  throw EIdSocketError(code, std::move(message));
}

void TIdStack::ThrowLastSocketError() { ThrowSocketError(GetLastSocketError()); }

void TIdStack::ThrowIPVersionUnsupported() {
  EIdIPVersionUnsupported::RaiseWithMessage(std::string(texts::RSIPVersionUnsupported));
}

int TIdStack::CheckSocketResult(int result) {
  if (result == Id_SOCKET_ERROR) ThrowLastSocketError();
  return result;
}

// A tolerated failure returns its positive Winsock code instead of -1: with 10035 tolerated, a
// result of -1 comes back as 10035. Callers must therefore tell that code apart from an ordinary
// result.
int TIdStack::CheckSocketResult(int result, std::initializer_list<int> toleratedCodes) {
  if (result != Id_SOCKET_ERROR) return result;
  const int code = GetLastSocketError();
  if (std::find(toleratedCodes.begin(), toleratedCodes.end(), code) != toleratedCodes.end()) {
    return code;
  }
  ThrowSocketError(code);
}

int TIdStack::CheckSocketResult(TIdSocketResult outcome) {
  if (outcome.Failed()) ThrowSocketError(outcome.error);
  return outcome.result;
}

int TIdStack::CheckSocketResult(TIdSocketResult outcome, std::initializer_list<int> toleratedCodes) {
  if (!outcome.Failed()) return outcome.result;
  if (std::find(toleratedCodes.begin(), toleratedCodes.end(), outcome.error) != toleratedCodes.end()) {
    return outcome.error;
  }
  ThrowSocketError(outcome.error);
}

bool TIdStack::WaitReadable(TIdStackSocketHandle handle, std::int32_t timeoutMs) {
  std::unique_ptr<TIdSocketList> list = NewSocketList();
  // The invalid handle is left out, so the wait then runs on an empty list and the list decides
  // the outcome.
  if (handle != Id_INVALID_SOCKET) list->Add(handle);
  return list->WaitReadable(timeoutMs);
}

TIdIPAddress TIdStack::ResolveToAddress(const std::string& host, TIdIPVersion ipVersion) {
  if (std::optional<TIdIPAddress> address = TIdIPAddress::TryParse(host, ipVersion)) return *address;
  return ResolveName(host, ipVersion);
}

std::vector<TIdIPAddress> TIdStack::LookupHostAddresses(const std::string& name,
                                                       std::optional<TIdIPVersion> ipVersion) {
  if (ipVersion) return {LookupHostAddress(name, *ipVersion)};
  std::vector<TIdIPAddress> addresses;
  // The IPv4 failure is the one raised when neither version has an address,
  // as a lookup without a version would report it.
  try {
    // A failed IPv6 lookup is dropped here because IPv4 may still answer; exceptions not derived
    // from Exception pass through.
    addresses.push_back(LookupHostAddress(name, Id_IPv6));
  } catch (const Exception&) {
  }
  try {
    addresses.push_back(LookupHostAddress(name, Id_IPv4));
  } catch (const Exception&) {
    // With an IPv6 address already found, the IPv4 failure is swallowed and the list holds that
    // one address.
    if (addresses.empty()) throw;
  }
  return addresses;
}

TIdIPAddress TIdStack::ResolveName(const std::string& host, TIdIPVersion ipVersion) {
  switch (ipVersion) {
    case Id_IPv4:
      // Answered without the resolver, for IPv4 only; "localhost" over IPv6 goes through
      // LookupHostAddress.
      if (SameTextNoCase(host, "LOCALHOST")) {
        constexpr std::uint8_t kLoopback[] = {127, 0, 0, 1};
        return TIdIPAddress::FromBytes(Id_IPv4, kLoopback);
      }
      return LookupHostAddress(host, Id_IPv4);
    case Id_IPv6:
      return LookupHostAddress(host, Id_IPv6);
  }
  ThrowIPVersionUnsupported();
}

void AcquireStack() {
  TIdLockGuard guard(SharedStackLock());
  if (gSharedStackUsers == 0) {
    // A stack present at count 0 was not put there by this function, and overwriting the pointer
    // would lose it.
    if (SharedStack != nullptr) EIdException::RaiseWithMessage(std::string(texts::RSStackAlreadyCreated));
    if (SharedStackClass == nullptr) {
      EIdException::RaiseWithMessage(std::string(texts::RSStackClassUndefined));
    }
    std::unique_ptr<TIdStack> stack = SharedStackClass();
    if (stack == nullptr) EIdException::RaiseWithMessage(std::string(texts::RSStackClassUndefined));
    SharedStack = stack.release();
  }
  // Counted last, so a raise above leaves both the count and SharedStack as they were.
  ++gSharedStackUsers;
}

void ReleaseStack() {
  TIdLockGuard guard(SharedStackLock());
  // Without this check, an unmatched release would wrap the unsigned count to 4294967295.
  if (gSharedStackUsers == 0) return;
  if (--gSharedStackUsers == 0) {
    // The pointer is cleared before the destructor runs, so code called from it sees no shared
    // stack.
    delete std::exchange(SharedStack, nullptr);
  }
}

// A snapshot: other threads may change the count as soon as the lock is released.
std::uint32_t SharedStackUsers() {
  TIdLockGuard guard(SharedStackLock());
  return gSharedStackUsers;
}

// Reads the factory pointer without the lock, so it must not be replaced while another thread may
// be here.
std::unique_ptr<TIdSocketList> NewSocketList() {
  if (SocketListClass == nullptr) EIdException::RaiseWithMessage(std::string(texts::RSStackClassUndefined));
  return SocketListClass();
}
