// The part of the socket stack that every BSD-style socket interface shares
// (POSIX sockets and Winsock alike), and the socket sets.
//
// Everything that only names the calls of the BSD interface lives here once:
// socket addresses, the first answer of the resolver, bind, connect, accept,
// the options, receive and send, the 64-slot socket set. Each platform's
// stack class adds only what really differs: how a socket is made, how a
// started connect is waited for, how a blocked connect is interrupted, and
// the start-up. IdStackBSDBase.cpp reaches the system through the per-OS
// header IdSocketTypes.h, which CMake chooses through the include path.
//
// This header names no operating-system type or constant.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "IdStack.h"

// The platform's address family for an IP version (AF_INET, AF_INET6: 2 and
// 10 on Linux, 2 and 23 on Windows). Raises EIdIPVersionUnsupported for any
// other version.
int IPVersionFamily(TIdIPVersion ipVersion);

class TIdStackBSDBase : public TIdStack {
 public:
  // The first answer of the resolver only; an unknown name raises 11001
  // "Host not found.".
  TIdIPAddress LookupHostAddress(const std::string& name, TIdIPVersion ipVersion) override;
  // The resolver's whole answer.
  std::vector<TIdIPAddress> LookupHostAddresses(const std::string& name,
                                                std::optional<TIdIPVersion> ipVersion) override;
  std::string GetLocalHostName() override;
  // TIdIPAddress::Any binds to the any-address; port 0 lets the system choose.
  void Bind(TIdStackSocketHandle handle, const TIdIPAddress& address, std::uint16_t port) override;
  // Blocks until connected or failed; a refusal raises 10061.
  void Connect(TIdStackSocketHandle handle, const TIdIPAddress& address, std::uint16_t port) override;
  bool StartConnect(TIdStackSocketHandle handle, const TIdIPAddress& address,
                    std::uint16_t port) override;
  // Stops sending, then closes; neither result matters.
  void Disconnect(TIdStackSocketHandle handle) override;
  // A socket address of another family than IPv4 and IPv6 raises
  // EIdIPVersionUnsupported and leaves the outputs alone.
  void GetPeerAddress(TIdStackSocketHandle handle, TIdIPAddress& address,
                      std::uint16_t& port) override;
  void GetLocalAddress(TIdStackSocketHandle handle, TIdIPAddress& address,
                       std::uint16_t& port) override;
  void Listen(TIdStackSocketHandle handle, int backlog) override;
  // A peer of another family closes the new socket and raises
  // EIdIPVersionUnsupported.
  TIdStackSocketHandle Accept(TIdStackSocketHandle handle, TIdIPAddress& address,
                              std::uint16_t& port) override;
  std::uint16_t HostToNet16(std::uint16_t value) override;
  std::uint32_t HostToNet32(std::uint32_t value) override;
  std::uint16_t NetToHost16(std::uint16_t value) override;
  std::uint32_t NetToHost32(std::uint32_t value) override;
  // The calling thread's own last socket error.
  int GetLastSocketError() override;
  void SetLastSocketError(int code) override;
  std::int32_t ReadSocketOption(TIdStackSocketHandle handle, int level, int name) override;
  void WriteSocketOption(TIdStackSocketHandle handle, int level, int name,
                         std::int32_t value) override;
  OptionNames Options() const override;
  void SetBlockingMode(TIdStackSocketHandle handle, bool blocking) override;

  // The base texts, plus "Host not found." for 11001, which both platforms
  // map a name that does not resolve onto.
  std::string SocketErrorMessage(int code) override;

  // A socket of the family of `ipVersion`; a failure raises the last socket
  // error, an unknown version EIdIPVersionUnsupported.
  TIdStackSocketHandle CreateSocket(int socketType, int protocol, TIdIPVersion ipVersion,
                                    bool overlapped) override;
  void Close(TIdStackSocketHandle handle) override;
  // One socket's wait, per platform: poll on one entry, or select on a set
  // of one; no socket list, no lock.
  bool WaitReadable(TIdStackSocketHandle handle, std::int32_t timeoutMs) override;
  // Bytes received (0 when the peer has closed); a failure raises, so -1 is
  // never returned.
  int Receive(TIdStackSocketHandle handle, std::uint8_t* buffer, int length) override;
  // Bytes sent; a failure raises.
  int Send(TIdStackSocketHandle handle, const std::uint8_t* buffer, int length) override;

  // The raw operations: one operating-system call each. Every one returns
  // the call's own result (-1, or Id_INVALID_SOCKET for RawSocket, on
  // failure) with the failure's code, and raises nothing; the caller checks
  // it.
  TIdSocketResult RawClose(TIdStackSocketHandle handle);
  TIdSocketResult RawReceive(TIdStackSocketHandle handle, void* buffer, int length, int flags);
  // On POSIX always with MSG_NOSIGNAL: a peer that has gone gives 10058,
  // never SIGPIPE.
  TIdSocketResult RawSend(TIdStackSocketHandle handle, const void* buffer, int length, int flags);
  TIdSocketResult RawShutdown(TIdStackSocketHandle handle, int how);
  TIdSocketResult RawSetOption(TIdStackSocketHandle handle, int level, int name,
                               const void* value, int length);
  // `length` is the buffer's size on entry and the value's size on return.
  TIdSocketResult RawGetOption(TIdStackSocketHandle handle, int level, int name, void* value,
                               int& length);
  // How a socket is made differs per platform (close-on-exec on POSIX,
  // WSASocketA for `overlapped` on Windows).
  virtual TIdNewSocket RawSocket(int family, int socketType, int protocol, bool overlapped) = 0;
  // False for 0; true for -1 when the last socket error is 10035 and for
  // every result other than -1 and 0; -1 with any other error raises it.
  virtual bool IsWouldBlock(int result);
  // The same for a raw call's outcome, whose failure brings its own code.
  bool IsWouldBlock(TIdSocketResult outcome);
};

// A socket set: at most 64 sockets in the order of Add, held in the system's
// own descriptor-set layout (a count and room for 64 handles), so that
// Windows' select takes it as it is, with a lock of its own. The waits copy
// the set under the lock and wait on the copy outside it, so Add and Remove
// from another thread never wait for a wait. Only SelectSets (and, on
// Windows, Contains) differ per platform.
class TIdSocketListBSD final : public TIdSocketList {
 public:
  static constexpr int Capacity = 64;

  // A count followed by the handles: the layout of Windows' fd_set.
  struct DescriptorSet {
    std::uint32_t count = 0;
    TIdStackSocketHandle handles[Capacity] = {};
  };

  static std::unique_ptr<TIdSocketList> Create();

  TIdStackSocketHandle ItemAt(int index) override;
  void Add(TIdStackSocketHandle handle) override;
  std::unique_ptr<TIdSocketList> Clone() override;
  int Count() override;
  void Remove(TIdStackSocketHandle handle) override;
  void Clear() override;
  // Per platform: a search of the handles, or the system's membership test
  // (__WSAFDIsSet) on Windows.
  bool Contains(TIdStackSocketHandle handle) override;
  bool WaitReadable(std::int32_t timeoutMs) override;
  bool WaitReadableList(std::unique_ptr<TIdSocketList>& ready, std::int32_t timeoutMs) override;

  // Waits on copies of the given sets (null ones stay absent); each given set
  // then holds only its ready sockets. True when any socket is ready.
  static bool SelectLists(TIdSocketListBSD* readSet, TIdSocketListBSD* writeSet,
                          TIdSocketListBSD* errorSet, std::int32_t timeoutMs);
  // The platform's wait, on the sets themselves, which keep only their ready
  // sockets, in their order. `timeoutMs`: 0 looks once, TimeoutInfinite
  // waits without limit, other negative values raise 10022. A failed wait
  // raises the socket error (10038 for a handle that is no socket). POSIX
  // refuses a wait on no socket at all with 10022, as select does.
  static bool SelectSets(DescriptorSet* readSet, DescriptorSet* writeSet,
                         DescriptorSet* errorSet, std::int32_t timeoutMs);

  DescriptorSet Copy();
  void Assign(const DescriptorSet& set);

 private:
  // Socket sets raise through the shared stack, which their user holds a
  // use of while it waits.
  [[noreturn]] static void RaiseSetError(int code);
  static int CheckSetResult(TIdSocketResult outcome);

  DescriptorSet set_;
};
