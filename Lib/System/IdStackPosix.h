// The socket stack on POSIX systems, and its socket sets.
//
// Every OS call goes through the wrappers of IdSocketFunctionsPosix.h, so
// failures arrive here as Winsock error numbers and raise the same
// exceptions, with the same texts, as on Windows.
//
// Where POSIX differs from Winsock the stack takes the sound road: sockets
// are close-on-exec, sends never raise SIGPIPE, a connect interrupted by a
// signal is waited for instead of failing, and the socket sets wait with
// poll, which has no descriptor limit of 1024.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "IdStackBSDBase.h"

class TIdStackPosix final : public TIdStackBSDBase {
 public:
  static std::unique_ptr<TIdStack> Create();

  // The first answer of the resolver only; an unknown name raises 11001
  // "Host not found.".
  std::string LookupHostAddress(const std::string& name, TIdIPVersion ipVersion) override;
  std::string GetLocalHostName() override;
  // An empty address binds to the any-address; port 0 lets the system choose.
  void Bind(TIdStackSocketHandle handle, const std::string& address, std::uint16_t port,
            TIdIPVersion ipVersion) override;
  // Blocks until connected or failed; a refusal raises 10061.
  void Connect(TIdStackSocketHandle handle, const std::string& address, std::uint16_t port,
               TIdIPVersion ipVersion) override;
  bool StartConnect(TIdStackSocketHandle handle, const std::string& address, std::uint16_t port,
                    TIdIPVersion ipVersion) override;
  // A negative limit other than TimeoutInfinite looks once.
  bool WaitConnect(TIdStackSocketHandle handle, std::int32_t timeoutMs) override;
  void Disconnect(TIdStackSocketHandle handle) override;
  // shutdown(SHUT_RDWR): on Linux this ends a connect blocked in another
  // thread and keeps the descriptor open.
  void InterruptConnect(TIdStackSocketHandle handle) override;
  void GetPeerAddress(TIdStackSocketHandle handle, std::string& address, std::uint16_t& port,
                      TIdIPVersion& ipVersion) override;
  void GetLocalAddress(TIdStackSocketHandle handle, std::string& address, std::uint16_t& port,
                       TIdIPVersion& ipVersion) override;
  void Listen(TIdStackSocketHandle handle, int backlog) override;
  TIdStackSocketHandle Accept(TIdStackSocketHandle handle, std::string& address,
                              std::uint16_t& port, TIdIPVersion& ipVersion) override;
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

  int RawClose(TIdStackSocketHandle handle) override;
  int RawReceive(TIdStackSocketHandle handle, void* buffer, int length, int flags) override;
  // Always adds MSG_NOSIGNAL: a peer that has gone raises 10058, never SIGPIPE.
  int RawSend(TIdStackSocketHandle handle, const void* buffer, int length, int flags) override;
  int RawShutdown(TIdStackSocketHandle handle, int how) override;
  int RawSetOption(TIdStackSocketHandle handle, int level, int name, const void* value,
                   int length) override;
  int RawGetOption(TIdStackSocketHandle handle, int level, int name, void* value,
                   int& length) override;
  // Close-on-exec, so that a process started by the host never inherits it.
  // The overlapped flag has no meaning here.
  TIdStackSocketHandle RawSocket(int family, int socketType, int protocol,
                                 bool overlapped) override;
  void SetBlockingMode(TIdStackSocketHandle handle, bool blocking) override;
};

// A socket set: at most 64 sockets in the order of Add, with a lock of its
// own. The waits copy the set under the lock and wait on the copy outside
// it, so Add and Remove from another thread never wait for a poll.
class TIdSocketListPosix final : public TIdSocketList {
 public:
  static constexpr int Capacity = 64;

  // The handles of a set, copied out of it.
  struct Snapshot {
    std::array<TIdStackSocketHandle, Capacity> handles{};
    int count = 0;
  };

  static std::unique_ptr<TIdSocketList> Create();

  TIdStackSocketHandle ItemAt(int index) override;
  void Add(TIdStackSocketHandle handle) override;
  std::unique_ptr<TIdSocketList> Clone() override;
  int Count() override;
  void Remove(TIdStackSocketHandle handle) override;
  void Clear() override;
  bool Contains(TIdStackSocketHandle handle) override;
  bool WaitReadable(std::int32_t timeoutMs) override;
  bool WaitReadableList(std::unique_ptr<TIdSocketList>& ready, std::int32_t timeoutMs) override;

  // Waits on copies of the given sets (null ones stay absent); each given set
  // then holds only its ready sockets. True when any socket is ready.
  static bool SelectLists(TIdSocketListPosix* readSet, TIdSocketListPosix* writeSet,
                          TIdSocketListPosix* errorSet, std::int32_t timeoutMs);
  // Waits on the snapshots themselves and reduces each to its ready sockets,
  // in their order. `timeoutMs`: 0 looks once, TimeoutInfinite waits without
  // limit, other negative values raise 10022. A failed wait raises the socket
  // error (10038 for a descriptor that is not open).
  static bool SelectSets(Snapshot* readSet, Snapshot* writeSet, Snapshot* errorSet,
                         std::int32_t timeoutMs);

  Snapshot Copy();
  void Assign(const Snapshot& snapshot);

 private:
  Snapshot set_;
};
