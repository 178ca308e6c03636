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
#include "IdIPAddress.h"

// Operating-system socket handle; all bits set is the invalid handle.
using TIdStackSocketHandle = std::uintptr_t;
inline constexpr TIdStackSocketHandle Id_INVALID_SOCKET = ~TIdStackSocketHandle{0};
// The failure result of an operating-system socket call.
inline constexpr int Id_SOCKET_ERROR = -1;

// Every socket error code that the system names, once: its Winsock name, its
// number, and, for the codes of the base text table, the name of its text in
// IdResourceStrings.h. The constants below and the text table of IdStack.cpp
// are made from this list; the errno and resolver maps name its constants.
// (11001 has its text in the BSD stack, not in the base table.)
#define VANTICK_SOCKET_ERRORS(WITH_TEXT, WITHOUT_TEXT)               \
  WITH_TEXT(WSAEINTR, 10004, RSStackEINTR)                     \
  WITH_TEXT(WSAEBADF, 10009, RSStackEBADF)                     \
  WITH_TEXT(WSAEACCES, 10013, RSStackEACCES)                   \
  WITH_TEXT(WSAEFAULT, 10014, RSStackEFAULT)                   \
  WITH_TEXT(WSAEINVAL, 10022, RSStackEINVAL)                   \
  WITH_TEXT(WSAEMFILE, 10024, RSStackEMFILE)                   \
  WITH_TEXT(WSAEWOULDBLOCK, 10035, RSStackEWOULDBLOCK)         \
  WITH_TEXT(WSAEINPROGRESS, 10036, RSStackEINPROGRESS)         \
  WITH_TEXT(WSAEALREADY, 10037, RSStackEALREADY)               \
  WITH_TEXT(WSAENOTSOCK, 10038, RSStackENOTSOCK)               \
  WITH_TEXT(WSAEDESTADDRREQ, 10039, RSStackEDESTADDRREQ)       \
  WITH_TEXT(WSAEMSGSIZE, 10040, RSStackEMSGSIZE)               \
  WITH_TEXT(WSAEPROTOTYPE, 10041, RSStackEPROTOTYPE)           \
  WITH_TEXT(WSAENOPROTOOPT, 10042, RSStackENOPROTOOPT)         \
  WITH_TEXT(WSAEPROTONOSUPPORT, 10043, RSStackEPROTONOSUPPORT) \
  WITH_TEXT(WSAESOCKTNOSUPPORT, 10044, RSStackESOCKTNOSUPPORT) \
  WITH_TEXT(WSAEOPNOTSUPP, 10045, RSStackEOPNOTSUPP)           \
  WITH_TEXT(WSAEPFNOSUPPORT, 10046, RSStackEPFNOSUPPORT)       \
  WITH_TEXT(WSAEAFNOSUPPORT, 10047, RSStackEAFNOSUPPORT)       \
  WITH_TEXT(WSAEADDRINUSE, 10048, RSStackEADDRINUSE)           \
  WITH_TEXT(WSAEADDRNOTAVAIL, 10049, RSStackEADDRNOTAVAIL)     \
  WITH_TEXT(WSAENETDOWN, 10050, RSStackENETDOWN)               \
  WITH_TEXT(WSAENETUNREACH, 10051, RSStackENETUNREACH)         \
  WITH_TEXT(WSAENETRESET, 10052, RSStackENETRESET)             \
  WITH_TEXT(WSAECONNABORTED, 10053, RSStackECONNABORTED)       \
  WITH_TEXT(WSAECONNRESET, 10054, RSStackECONNRESET)           \
  WITH_TEXT(WSAENOBUFS, 10055, RSStackENOBUFS)                 \
  WITH_TEXT(WSAEISCONN, 10056, RSStackEISCONN)                 \
  WITH_TEXT(WSAENOTCONN, 10057, RSStackENOTCONN)               \
  WITH_TEXT(WSAESHUTDOWN, 10058, RSStackESHUTDOWN)             \
  WITH_TEXT(WSAETOOMANYREFS, 10059, RSStackETOOMANYREFS)       \
  WITH_TEXT(WSAETIMEDOUT, 10060, RSStackETIMEDOUT)             \
  WITH_TEXT(WSAECONNREFUSED, 10061, RSStackECONNREFUSED)       \
  WITH_TEXT(WSAELOOP, 10062, RSStackELOOP)                     \
  WITH_TEXT(WSAENAMETOOLONG, 10063, RSStackENAMETOOLONG)       \
  WITH_TEXT(WSAEHOSTDOWN, 10064, RSStackEHOSTDOWN)             \
  WITH_TEXT(WSAEHOSTUNREACH, 10065, RSStackEHOSTUNREACH)       \
  WITH_TEXT(WSAENOTEMPTY, 10066, RSStackENOTEMPTY)             \
  WITHOUT_TEXT(WSANOTINITIALISED, 10093)                       \
  WITHOUT_TEXT(WSATYPE_NOT_FOUND, 10109)                       \
  WITHOUT_TEXT(WSAHOST_NOT_FOUND, 11001)                       \
  WITHOUT_TEXT(WSATRY_AGAIN, 11002)                            \
  WITHOUT_TEXT(WSANO_RECOVERY, 11003)                          \
  WITHOUT_TEXT(WSANO_DATA, 11004)                              \
  WITHOUT_TEXT(WSA_NOT_ENOUGH_MEMORY, 8)

// The constants are the Winsock names with the prefix Id_, so that they never
// meet the system header's macros of the same names (WSAEINVAL, ...), and no
// header has to come before another.
#define VANTICK_SOCKET_ERROR_CONSTANT(name, code, ...) inline constexpr int Id_##name = code;
VANTICK_SOCKET_ERRORS(VANTICK_SOCKET_ERROR_CONSTANT, VANTICK_SOCKET_ERROR_CONSTANT)
#undef VANTICK_SOCKET_ERROR_CONSTANT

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
  // The sockets take and give addresses as values, whose version is the
  // socket's family; no text is read or written on the way.
  virtual TIdIPAddress LookupHostAddress(const std::string& name, TIdIPVersion ipVersion) = 0;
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
  // Bytes received, 0 when the peer has closed; a failure raises.
  virtual int Receive(TIdStackSocketHandle handle, std::uint8_t* buffer, int length) = 0;
  virtual int Send(TIdStackSocketHandle handle, const std::uint8_t* buffer, int length) = 0;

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
