// The abstract socket stack: the one object through which every part of the
// system reaches the operating system's sockets, the process-wide shared
// instance with its use count, and the socket sets.
//
// Failed socket calls become EIdSocketError (EIdNotASocket for 10038) whose
// ErrorCode is a Winsock error number on every platform and whose message is
// "Socket Error # <code>" CR LF <text>.
#pragma once

#include <cstdint>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "IdGlobal.h"
#include "IdIPAddress.h"

// Operating-system socket handle; all bits set is the invalid handle.
using TIdStackSocketHandle = std::uintptr_t;
inline constexpr TIdStackSocketHandle Id_INVALID_SOCKET = ~TIdStackSocketHandle{0};
// The failure result of an operating-system socket call.
inline constexpr int Id_SOCKET_ERROR = -1;

// What one operating-system socket call gives: its own result (-1 on
// failure), and with a failure the Winsock code of it, 0 otherwise. The code
// travels with the result from the per-OS binding up to the raise, so no
// thread-local carries it between the layers.
struct TIdSocketResult {
  int result = 0;
  int error = 0;
  bool Failed() const { return result == -1; }
};

// The same for a call that makes a socket: Id_INVALID_SOCKET on failure.
struct TIdNewSocket {
  TIdStackSocketHandle handle = Id_INVALID_SOCKET;
  int error = 0;
};

// Every socket error that the system names, once, as one row: the Winsock
// name without its "WSA" prefix, the number, and the text. FROM_ERRNO rows
// also name the errno value that the POSIX binding maps onto the code
// (EINTR onto 10004, ...). The codes of the other rows have no errno of
// their own. RESOLVER rows are the name lookup's: their text comes with the
// BSD-style stacks, not with the base table, which has no text for them.
// The Id_ constants, the RSStack texts, the base text table and the errno
// map are all made from this list.
#define VANTICK_SOCKET_ERRORS(FROM_ERRNO, OWN, RESOLVER)                                            \
  FROM_ERRNO(EINTR, 10004, EINTR, "Interrupted system call.")                                       \
  FROM_ERRNO(EBADF, 10009, EBADF, "Bad file number.")                                               \
  FROM_ERRNO(EACCES, 10013, EACCES, "Access denied.")                                               \
  FROM_ERRNO(EFAULT, 10014, EFAULT, "Buffer fault.")                                                \
  FROM_ERRNO(EINVAL, 10022, EINVAL, "Invalid argument.")                                            \
  FROM_ERRNO(EMFILE, 10024, EMFILE, "Too many open files.")                                         \
  FROM_ERRNO(EWOULDBLOCK, 10035, EWOULDBLOCK, "Operation would block.")                             \
  FROM_ERRNO(EINPROGRESS, 10036, EINPROGRESS, "Operation now in progress.")                         \
  FROM_ERRNO(EALREADY, 10037, EALREADY, "Operation already in progress.")                           \
  FROM_ERRNO(ENOTSOCK, 10038, ENOTSOCK, "Socket operation on non-socket.")                          \
  FROM_ERRNO(EDESTADDRREQ, 10039, EDESTADDRREQ, "Destination address required.")                    \
  FROM_ERRNO(EMSGSIZE, 10040, EMSGSIZE, "Message too long.")                                        \
  FROM_ERRNO(EPROTOTYPE, 10041, EPROTOTYPE, "Protocol wrong type for socket.")                      \
  FROM_ERRNO(ENOPROTOOPT, 10042, ENOPROTOOPT, "Bad protocol option.")                               \
  FROM_ERRNO(EPROTONOSUPPORT, 10043, EPROTONOSUPPORT, "Protocol not supported.")                    \
  FROM_ERRNO(ESOCKTNOSUPPORT, 10044, ESOCKTNOSUPPORT, "Socket type not supported.")                 \
  FROM_ERRNO(EOPNOTSUPP, 10045, EOPNOTSUPP, "Operation not supported on socket.")                   \
  FROM_ERRNO(EPFNOSUPPORT, 10046, EPFNOSUPPORT, "Protocol family not supported.")                   \
  FROM_ERRNO(EAFNOSUPPORT, 10047, EAFNOSUPPORT, "Address family not supported by protocol family.") \
  FROM_ERRNO(EADDRINUSE, 10048, EADDRINUSE, "Address already in use.")                              \
  FROM_ERRNO(EADDRNOTAVAIL, 10049, EADDRNOTAVAIL, "Cannot assign requested address.")               \
  FROM_ERRNO(ENETDOWN, 10050, ENETDOWN, "Network is down.")                                         \
  FROM_ERRNO(ENETUNREACH, 10051, ENETUNREACH, "Network is unreachable.")                            \
  FROM_ERRNO(ENETRESET, 10052, ENETRESET, "Net dropped connection or reset.")                       \
  FROM_ERRNO(ECONNABORTED, 10053, ECONNABORTED, "Software caused connection abort.")                \
  FROM_ERRNO(ECONNRESET, 10054, ECONNRESET, "Connection reset by peer.")                            \
  FROM_ERRNO(ENOBUFS, 10055, ENOBUFS, "No buffer space available.")                                 \
  FROM_ERRNO(EISCONN, 10056, EISCONN, "Socket is already connected.")                               \
  FROM_ERRNO(ENOTCONN, 10057, ENOTCONN, "Socket is not connected.")                                 \
  FROM_ERRNO(ESHUTDOWN, 10058, ESHUTDOWN, "Cannot send or receive after socket is closed.")         \
  FROM_ERRNO(ETOOMANYREFS, 10059, ETOOMANYREFS, "Too many references, cannot splice.")              \
  FROM_ERRNO(ETIMEDOUT, 10060, ETIMEDOUT, "Connection timed out.")                                  \
  FROM_ERRNO(ECONNREFUSED, 10061, ECONNREFUSED, "Connection refused.")                              \
  FROM_ERRNO(ELOOP, 10062, ELOOP, "Too many levels of symbolic links.")                             \
  FROM_ERRNO(ENAMETOOLONG, 10063, ENAMETOOLONG, "File name too long.")                              \
  FROM_ERRNO(EHOSTDOWN, 10064, EHOSTDOWN, "Host is down.")                                          \
  FROM_ERRNO(EHOSTUNREACH, 10065, EHOSTUNREACH, "No route to host.")                                \
  FROM_ERRNO(ENOTEMPTY, 10066, ENOTEMPTY, "Directory not empty")                                    \
  OWN(NOTINITIALISED, 10093, "")                                                                    \
  OWN(TYPE_NOT_FOUND, 10109, "")                                                                    \
  RESOLVER(HOST_NOT_FOUND, 11001, "Host not found.")                                                \
  OWN(TRY_AGAIN, 11002, "")                                                                         \
  OWN(NO_RECOVERY, 11003, "")                                                                       \
  OWN(NO_DATA, 11004, "")                                                                           \
  OWN(_NOT_ENOUGH_MEMORY, 8, "")

// The constants are the Winsock names with the prefix Id_, so that they never
// meet the system header's macros of the same names (WSAEINVAL, ...), and no
// header has to come before another.
#define VANTICK_SOCKET_ERROR_CONSTANT(name, code, ...) inline constexpr int Id_WSA##name = code;
VANTICK_SOCKET_ERRORS(VANTICK_SOCKET_ERROR_CONSTANT, VANTICK_SOCKET_ERROR_CONSTANT,
                      VANTICK_SOCKET_ERROR_CONSTANT)
#undef VANTICK_SOCKET_ERROR_CONSTANT

// Each row's text under the name RSStack<name>, with the system's other texts.
namespace vantick::texts {
#define VANTICK_SOCKET_ERROR_ERRNO_TEXT(name, code, errnoName, text) \
  inline constexpr std::string_view RSStack##name = text;
#define VANTICK_SOCKET_ERROR_TEXT(name, code, text) inline constexpr std::string_view RSStack##name = text;
VANTICK_SOCKET_ERRORS(VANTICK_SOCKET_ERROR_ERRNO_TEXT, VANTICK_SOCKET_ERROR_TEXT,
                      VANTICK_SOCKET_ERROR_TEXT)
#undef VANTICK_SOCKET_ERROR_TEXT
#undef VANTICK_SOCKET_ERROR_ERRNO_TEXT
}  // namespace vantick::texts

// A re-entrant lock, taken only through RAII guards.
using TIdCriticalSection = std::recursive_mutex;
using TIdLockGuard = std::lock_guard<TIdCriticalSection>;

// The text of a socket error code from the base table, empty for a code that
// has none.
std::string_view SocketErrorText(int code);

// What the kernel tells of a TCP connect, read from its socket: how many
// times the SYN was sent again, and the round-trip time that the kernel
// measured (empty when it has none, as while no SYN was answered).
struct TIdTcpConnectInfo {
  std::uint32_t synRetransmits = 0;
  std::optional<std::chrono::microseconds> roundTrip;
};

// Whether a socket can be bound to a network interface of a given name.
enum class TIdInterfaceBinding {
  Available,        // the interface exists and BindToInterface can bind to it
  NoSuchInterface,  // the system has no interface of that name
  NotSupported      // the system offers no such binding
};

class TIdStack {
 public:
  TIdStack() = default;
  TIdStack(const TIdStack&) = delete;
  TIdStack& operator=(const TIdStack&) = delete;
  virtual ~TIdStack() = default;

  // Operating-system side, filled in by the platform's stack class.
  // The sockets take and give addresses as values, whose version is the
  // socket's family; no text is read or written on the way.
  virtual TIdIPAddress LookupHostAddress(const std::string& name, TIdIPVersion ipVersion) = 0;
  // Every address of `name` (of `ipVersion` only, when given), in the
  // resolver's order, each once; a name without any raises as
  // LookupHostAddress does. This default asks for the first address of each
  // version, IPv6 first, for a stack whose resolver gives only one.
  virtual std::vector<TIdIPAddress> LookupHostAddresses(const std::string& name,
                                                        std::optional<TIdIPVersion> ipVersion);
  virtual std::string GetLocalHostName() = 0;
  virtual void Bind(TIdStackSocketHandle handle, const TIdIPAddress& address,
                    std::uint16_t port) = 0;
  virtual void Connect(TIdStackSocketHandle handle, const TIdIPAddress& address,
                       std::uint16_t port) = 0;
  // The connect in two halves, for a caller that waits on its own thread in
  // slices: the socket must be in non-blocking mode (SetBlockingMode).
  // StartConnect gives true when connected at once and false while the
  // attempt goes on; a failure raises as Connect does. WaitConnect waits at
  // most `timeoutMs` (TimeoutInfinite: without limit) for a started attempt
  // to end: true once connected, false while it goes on; its failure raises
  // the attempt's own code. 10054 and 10058 mean that the handshake was done
  // and the peer reset or closed right after it; the socket no longer holds
  // that failure for a receive to find.
  virtual bool StartConnect(TIdStackSocketHandle handle, const TIdIPAddress& address,
                            std::uint16_t port) = 0;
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
  virtual void GetPeerAddress(TIdStackSocketHandle handle, TIdIPAddress& address,
                              std::uint16_t& port) = 0;
  virtual void GetLocalAddress(TIdStackSocketHandle handle, TIdIPAddress& address,
                               std::uint16_t& port) = 0;
  virtual void Listen(TIdStackSocketHandle handle, int backlog) = 0;
  virtual TIdStackSocketHandle Accept(TIdStackSocketHandle handle, TIdIPAddress& address,
                                      std::uint16_t& port) = 0;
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
  // True when `handle` is readable (data, the peer's close or a pending
  // error) within `timeoutMs`: 0 looks once, TimeoutInfinite waits without
  // limit, other negative values raise 10022, a handle that is no socket
  // 10038 and the invalid handle 10022 (nothing to wait on). A stack
  // without a wait of its own waits through a socket list.
  virtual bool WaitReadable(TIdStackSocketHandle handle, std::int32_t timeoutMs);
  // Bytes received, 0 when the peer has closed; a failure raises.
  virtual int Receive(TIdStackSocketHandle handle, std::uint8_t* buffer, int length) = 0;
  virtual int Send(TIdStackSocketHandle handle, const std::uint8_t* buffer, int length) = 0;
  // The kernel's figures of the TCP connect on `handle` (one system call),
  // empty where the system does not tell them or the call fails. Never
  // raises: the figures only add to what the connect already reports, and
  // a system that cannot tell must not be taken for one that saw no
  // retransmission. A stack without such a call tells nothing.
  virtual std::optional<TIdTcpConnectInfo> ReadTcpConnectInfo(TIdStackSocketHandle handle);
  // Whether BindToInterface can bind to the interface `name`, asked before
  // any socket is made so that a wrong name is the caller's usage error
  // rather than every probe's failure. A stack without the binding says
  // NotSupported.
  virtual TIdInterfaceBinding CheckInterface(const std::string& name);
  // Makes `handle` send and receive through the interface `name` only,
  // before it is bound or connected. Raises the system's socket error; a
  // stack without the binding raises 10045.
  virtual void BindToInterface(TIdStackSocketHandle handle, const std::string& name);

  // Platform values of the socket constants that the layers above use.
  struct OptionNames {
    int solSocket, soReuseAddr, soBroadcast, soType, ipprotoTcp, tcpNoDelay, sockStream;
  };
  virtual OptionNames Options() const = 0;

  // Operating-system independent part.
  // The address of a host text of `ipVersion`: an address text read by the
  // library's reader (TIdIPAddress::TryParse), else ResolveName's.
  TIdIPAddress ResolveToAddress(const std::string& host, TIdIPVersion ipVersion);
  // The address of a host that is no address text: 127.0.0.1 for
  // "localhost" in any letter case over IPv4, else the resolver's first
  // answer. An unknown version raises EIdIPVersionUnsupported.
  TIdIPAddress ResolveName(const std::string& host, TIdIPVersion ipVersion);
  // For callers that pass a bare result: the failure's code is read from
  // GetLastSocketError.
  int CheckSocketResult(int result);
  int CheckSocketResult(int result, std::initializer_list<int> toleratedCodes);
  // The library's own checks: the result, or a raise of the code that came
  // with it; a tolerated code gives the result back as it is.
  int CheckSocketResult(TIdSocketResult outcome);
  int CheckSocketResult(TIdSocketResult outcome, std::initializer_list<int> toleratedCodes);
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
