// One operating-system socket with its local and remote addresses and its
// options. A handle may be shared by two threads, one blocked in Connect
// while the other closes it; StateLock orders the release of the socket
// against the connecting thread's address refresh. (The library's own timed
// connect no longer does this: it waits on the calling thread.)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "IdStack.h"

enum TIdReuseSocket { rsOSDependent, rsTrue, rsFalse };
// What TIdSocketHandle::Reset does with the local address and port.
enum class TIdLocalEnd { Keep, Forget };

struct TIdConnectSettings;

// What a handle takes from a collection that holds it: its default port.
class TIdSocketHandleOwner {
 public:
  virtual ~TIdSocketHandleOwner() = default;
  virtual std::uint16_t DefaultPort() const = 0;
};

class TIdSocketHandle {
 public:
  explicit TIdSocketHandle(const TIdSocketHandleOwner* owner = nullptr);
  TIdSocketHandle(const TIdSocketHandle&) = delete;
  TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;
  virtual ~TIdSocketHandle();

  // Copies the addresses (not the socket, the options or the range).
  void Assign(const TIdSocketHandle& source);

  // A new socket of the type: its type and its Nagle setting (on) are known
  // from the making, so nothing is asked of the system.
  void OpenSocket(int socketType, int protocol);
  // Releases the socket: Allocated is cleared first, under StateLock, so a
  // thread that tests it during the release already sees the handle closed.
  virtual void CloseSocket();
  // Shuts a socket that has been connected down, then closes it; one that
  // never connected is only closed.
  virtual void DropSocket();
  // Takes a socket made elsewhere, reading its type and Nagle setting.
  void AdoptSocket(TIdStackSocketHandle value);
  // Forgets the socket (without closing it), the remote end and the IP
  // version; the local address and port too with TIdLocalEnd::Forget.
  void Reset(TIdLocalEnd localEnd = TIdLocalEnd::Forget);

  // Binds to IP and Port, or in range mode to the first free port from
  // ClientPortMax down to ClientPortMin. IP is read once, by the library's
  // reader (empty: the any-address); a text that is no address of the
  // socket's version cannot be bound to. Raises EIdInvalidPortRange,
  // EIdCanNotBindPortInRange or EIdCouldNotBindSocket.
  void Bind();
  bool TryBindPort(std::uint16_t port);
  bool BindInRange();
  // Readies a freshly opened client socket: takes the local end of
  // `settings` (an address only when one is given) and its reuse, binds
  // when they ask for a local end of their own, then applies their Nagle
  // setting. Raises what Bind raises.
  void Prepare(const TIdConnectSettings& settings);

  // Connects to RemoteAddress():RemotePort, then refreshes both addresses
  // unless the socket was released meanwhile. Without a remote address it
  // raises as the reader does for an empty text (EConvertError for IPv4).
  virtual void Connect();
  // The same connect in slices on the calling thread: StartConnect switches
  // the socket to non-blocking mode and starts the attempt, WaitConnected
  // waits at most `ms` for its end. Each gives true once connected (the
  // socket is blocking again and both addresses are refreshed) and false
  // while the attempt goes on; a failure raises as Connect does and leaves
  // the socket non-blocking, for its owner to close. A peer that resets
  // right after the handshake leaves a connected socket whose first receive
  // raises the reset, as after a blocking connect.
  bool StartConnect();
  bool WaitConnected(std::int32_t ms);
  // The span of the last connect that succeeded, from just before the
  // operating system's connect to just after its completion, on the
  // monotonic clock; the address refresh is outside it.
  std::chrono::nanoseconds ConnectDuration() const { return connectDuration_; }
  // What the kernel tells of the socket's connect (SYN retransmissions, its
  // round-trip time): read once the connect has completed, outside its
  // span, or by ReadConnectInfo before a socket whose attempt timed out is
  // closed. Empty where the system does not tell, and for a new socket.
  const std::optional<TIdTcpConnectInfo>& ConnectInfo() const { return connectInfo_; }
  void ReadConnectInfo();
  // The remote end: the address gives the IP version too.
  void SetRemote(const TIdIPAddress& address, std::uint16_t port);
  // The same from a text, read once here by the library's reader, which
  // raises for a text that is no address of `ipVersion`.
  void SetRemote(const std::string& address, std::uint16_t port, TIdIPVersion ipVersion);
  // Read back from the socket as values (getsockname, getpeername).
  void ReadLocalAddress();
  void ReadRemoteAddress();
  // Empty while unknown.
  const std::optional<TIdIPAddress>& RemoteAddress() const { return remoteAddress_; }
  const std::optional<TIdIPAddress>& LocalAddress() const { return localAddress_; }

  // True when data (or the peer's close) can be read within `ms`. Raises
  // EIdConnClosedGracefully when there is no socket.
  bool WaitReadable(std::int32_t ms);
  bool PollReadable(std::int32_t ms);
  int Receive(std::uint8_t* buffer, int length);

  std::int32_t ReadIntOption(int level, int name);
  void WriteIntOption(int level, int name, std::int32_t value);
  void ApplyNagle(bool enabled);

  TIdStackSocketHandle OsSocket() const { return osSocket_; }
  bool Allocated() const { return allocated_.load(std::memory_order_acquire); }
  int SocketKind() const { return socketKind_; }
  TIdCriticalSection& StateLock() { return stateLock_; }

  TIdIPVersion IPVersion() const { return ipVersion_; }
  void SetIPVersion(TIdIPVersion value);
  bool UseNagle() const { return useNagle_; }
  void SetUseNagle(bool value);
  bool BroadcastEnabled() const { return broadcastEnabled_; }
  void SetBroadcastEnabled(bool value);

  std::uint16_t ClientPortMin = 0;
  std::uint16_t ClientPortMax = 0;
  // The local address to bind to, as text (empty: any); once bound or
  // connected, the text of LocalAddress().
  std::string IP;
  // The text of RemoteAddress() in the library's form, empty while there is
  // none. Only shown: the connect goes to RemoteAddress(), which SetRemote
  // sets.
  std::string RemoteIP;
  std::uint16_t Port = 0;
  std::uint16_t RemotePort = 0;
  bool OverlappedIO = false;
  TIdReuseSocket ReuseSocket = rsOSDependent;

 private:
  TIdStackSocketHandle osSocket_ = Id_INVALID_SOCKET;
  std::atomic<bool> allocated_{false};
  // The socket may be connected (it connected here, or came from elsewhere).
  bool mayBeConnected_ = false;
  // A failure that the wait for the connect's end took from the socket and
  // the next receive raises: the peer's reset right after the handshake.
  int pendingReceiveFailure_ = 0;
  int socketKind_ = 0;
  TIdIPVersion ipVersion_ = Id_IPv4;
  bool useNagle_ = true;
  bool broadcastEnabled_ = false;
  std::optional<TIdIPAddress> remoteAddress_;
  std::optional<TIdIPAddress> localAddress_;
  void TakeSocket(TIdStackSocketHandle value);
  // The address that IP names for a bind; empty for a text that is none.
  std::optional<TIdIPAddress> BindAddress() const;
  bool TryBindAddress(const std::optional<TIdIPAddress>& address, std::uint16_t port);
  const TIdIPAddress& RequireRemote() const;
  void FinishConnect(std::chrono::steady_clock::time_point ended);
  void RefreshAddresses();

  std::chrono::steady_clock::time_point connectStarted_{};
  std::chrono::nanoseconds connectDuration_{0};
  std::optional<TIdTcpConnectInfo> connectInfo_;
  TIdCriticalSection stateLock_;
};
