// The abstract socket stack: the one object through which every part of the
// system reaches the operating system's sockets, the process-wide shared
// instance with its use count, and the socket sets.
//
// Failed socket calls become EIdSocketError (EIdNotASocket for 10038) whose
// ErrorCode is a Winsock error number on every platform and whose message is
// "Socket Error # <code>" CR LF <text>.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "IdGlobal.h"

enum TIdIPVersion : int { Id_IPv4 = 0, Id_IPv6 = 1 };

// Operating-system socket handle; all bits set is the invalid handle.
using TIdStackSocketHandle = std::uintptr_t;
inline constexpr TIdStackSocketHandle Id_INVALID_SOCKET = ~TIdStackSocketHandle{0};
// The failure result of an operating-system socket call.
inline constexpr int Id_SOCKET_ERROR = -1;

// The Winsock error numbers: every code of the socket error text table, and
// the others that the system produces or tests for.
namespace IdSocketErrors {
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAENOTEMPTY = 10066;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSATYPE_NOT_FOUND = 10109;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;
inline constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
}  // namespace IdSocketErrors

// A re-entrant lock, taken only through RAII guards.
using TIdCriticalSection = std::recursive_mutex;
using TIdLockGuard = std::lock_guard<TIdCriticalSection>;

// The text of a socket error code from the base table, empty for a code that
// has none.
std::string_view SocketErrorText(int code);

class TIdStack {
 public:
  TIdStack() = default;
  TIdStack(const TIdStack&) = delete;
  TIdStack& operator=(const TIdStack&) = delete;
  virtual ~TIdStack() = default;

  // Operating-system side, filled in by the platform's stack class.
  virtual std::string LookupHostAddress(const std::string& name, TIdIPVersion ipVersion) = 0;
  virtual std::string GetLocalHostName() = 0;
  virtual void Bind(TIdStackSocketHandle handle, const std::string& address, std::uint16_t port,
                    TIdIPVersion ipVersion) = 0;
  virtual void Connect(TIdStackSocketHandle handle, const std::string& address,
                       std::uint16_t port, TIdIPVersion ipVersion) = 0;
  // The connect in two halves, for a caller that waits on its own thread in
  // slices: the socket must be in non-blocking mode (SetBlockingMode).
  // StartConnect gives true when connected at once and false while the
  // attempt goes on; a failure raises as Connect does. WaitConnect waits at
  // most `timeoutMs` (TimeoutInfinite: without limit) for a started attempt
  // to end: true once connected, false while it goes on; its failure raises
  // the attempt's own code. 10054 and 10058 mean that the handshake was done
  // and the peer reset or closed right after it; the socket no longer holds
  // that failure for a receive to find.
  virtual bool StartConnect(TIdStackSocketHandle handle, const std::string& address,
                            std::uint16_t port, TIdIPVersion ipVersion) = 0;
  virtual bool WaitConnect(TIdStackSocketHandle handle, std::int32_t timeoutMs) = 0;
  // Switches the socket between blocking and non-blocking; raises on failure.
  virtual void SetBlockingMode(TIdStackSocketHandle handle, bool blocking) = 0;
  // Stops sending, then closes; ignores both results.
  virtual void Disconnect(TIdStackSocketHandle handle) = 0;
  // Closes without stopping sending first, for a socket that never
  // connected (there is nothing to stop); ignores the result.
  virtual void Close(TIdStackSocketHandle handle) = 0;
  // Makes a Connect that blocks on `handle` in another thread return at once,
  // without releasing the handle, so that the caller can wait for that thread
  // before the handle number can be reused. Failures are ignored.
  virtual void InterruptConnect(TIdStackSocketHandle handle) = 0;
  virtual void GetPeerAddress(TIdStackSocketHandle handle, std::string& address,
                              std::uint16_t& port, TIdIPVersion& ipVersion) = 0;
  virtual void GetLocalAddress(TIdStackSocketHandle handle, std::string& address,
                               std::uint16_t& port, TIdIPVersion& ipVersion) = 0;
  virtual void Listen(TIdStackSocketHandle handle, int backlog) = 0;
  virtual TIdStackSocketHandle Accept(TIdStackSocketHandle handle, std::string& address,
                                      std::uint16_t& port, TIdIPVersion& ipVersion) = 0;
  virtual std::uint16_t HostToNet16(std::uint16_t value) = 0;
  virtual std::uint32_t HostToNet32(std::uint32_t value) = 0;
  virtual std::uint64_t HostToNet64(std::uint64_t value);
  IPv6Words HostToNetIPv6(const IPv6Words& words);
  virtual std::uint16_t NetToHost16(std::uint16_t value) = 0;
  virtual std::uint32_t NetToHost32(std::uint32_t value) = 0;
  virtual std::uint64_t NetToHost64(std::uint64_t value);
  IPv6Words NetToHostIPv6(const IPv6Words& words);
  virtual int GetLastSocketError() = 0;
  virtual void SetLastSocketError(int code) = 0;
  virtual std::string SocketErrorMessage(int code);
  // Raises EIdSocketError (EIdNotASocket for 10038) with SocketErrorMessage
  // of the code, so a derived class refines the text, not the raise.
  [[noreturn]] void ThrowSocketError(int code);
  virtual TIdStackSocketHandle CreateSocket(int socketType, int protocol, TIdIPVersion ipVersion,
                                            bool overlapped) = 0;
  virtual std::int32_t ReadSocketOption(TIdStackSocketHandle handle, int level, int name) = 0;
  virtual void WriteSocketOption(TIdStackSocketHandle handle, int level, int name,
                                 std::int32_t value) = 0;
  // Bytes received, 0 when the peer has closed; a failure raises.
  virtual int Receive(TIdStackSocketHandle handle, std::uint8_t* buffer, int length) = 0;
  virtual int Send(TIdStackSocketHandle handle, const std::uint8_t* buffer, int length) = 0;

  // Platform values of the socket constants that the layers above use.
  struct OptionNames {
    int solSocket, soReuseAddr, soBroadcast, soType, ipprotoTcp, tcpNoDelay, sockStream;
  };
  virtual OptionNames Options() const = 0;

  // Operating-system independent part.
  // Depends on the text alone, so callers without a stack may ask too.
  static bool IsIPv4Address(std::string_view text);
  std::string ResolveToAddress(const std::string& host, TIdIPVersion ipVersion);
  std::string CanonicalIPv6(std::string_view text) { return NormalizeIPv6Text(text); }
  int CheckSocketResult(int result);
  int CheckSocketResult(int result, std::initializer_list<int> toleratedCodes);
  [[noreturn]] void ThrowLastSocketError();
  [[noreturn]] static void ThrowIPVersionUnsupported();
};

// The class that AcquireStack constructs. Empty means none is registered.
using TIdStackClass = std::unique_ptr<TIdStack> (*)();
extern TIdStackClass SharedStackClass;
// The platform's own stack class, defined by the per-platform stack unit.
std::unique_ptr<TIdStack> CreatePlatformStack();

// The one stack of the process, null while nobody holds a use. Safe to read
// without the lock while the caller holds a use.
extern TIdStack* SharedStack;

// Takes one use of the shared stack, constructing it on the first use. A
// failed construction leaves the count unchanged.
void AcquireStack();
// Gives one use back; the last one destroys the stack. Nothing at count 0.
void ReleaseStack();
std::uint32_t SharedStackUsers();

// Holds one use of the shared stack for its lifetime.
class TIdStackUse {
 public:
  TIdStackUse() { AcquireStack(); }
  TIdStackUse(const TIdStackUse&) = delete;
  TIdStackUse& operator=(const TIdStackUse&) = delete;
  ~TIdStackUse() { ReleaseStack(); }
};

// A set of at most 64 sockets, with its own lock, that can be waited on for
// readability.
class TIdSocketList {
 public:
  TIdSocketList() = default;
  TIdSocketList(const TIdSocketList&) = delete;
  TIdSocketList& operator=(const TIdSocketList&) = delete;
  virtual ~TIdSocketList() = default;

  // Raises EIdStackSetSizeExceeded for an index outside 0..Count()-1.
  virtual TIdStackSocketHandle ItemAt(int index) = 0;
  // Raises EIdStackSetSizeExceeded when the set already holds 64 sockets.
  virtual void Add(TIdStackSocketHandle handle) = 0;
  virtual std::unique_ptr<TIdSocketList> Clone() = 0;
  virtual int Count() = 0;
  // Removes the first occurrence; the last socket moves into the gap.
  virtual void Remove(TIdStackSocketHandle handle) = 0;
  virtual void Clear() = 0;
  virtual bool Contains(TIdStackSocketHandle handle) = 0;
  // True when a socket of the set is readable within `timeoutMs`
  // (0 looks once, TimeoutInfinite waits without limit).
  virtual bool WaitReadable(std::int32_t timeoutMs) = 0;
  // As WaitReadable; on true, `ready` (created when null) receives the
  // readable sockets.
  virtual bool WaitReadableList(std::unique_ptr<TIdSocketList>& ready, std::int32_t timeoutMs) = 0;

 protected:
  TIdCriticalSection lock_;
};

using TIdSocketListClass = std::unique_ptr<TIdSocketList> (*)();
extern TIdSocketListClass SocketListClass;
// The platform's own socket set class, defined by the per-platform stack unit.
std::unique_ptr<TIdSocketList> CreatePlatformSocketList();
std::unique_ptr<TIdSocketList> NewSocketList();
