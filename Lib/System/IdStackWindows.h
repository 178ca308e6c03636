// The socket stack on Windows, and its socket sets.
//
// Every call reaches Winsock through the run-time binding of
// IdWinsockWindows.h; the error numbers are Winsock's own. The first stack of
// the process loads and starts the socket library; it stays started until
// the process ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "IdStackBSDBase.h"

// Whether a stack construction has started the socket library in this
// process.
bool SocketLibraryStarted();
// What the process end does: if the library was started, unbinds the
// address-information functions and unloads the socket library, so that the
// next stack construction starts it afresh.
void StopSocketLibrary();

class TIdStackWindows final : public TIdStackBSDBase {
 public:
  static std::unique_ptr<TIdStack> Create();

  // The first construction in the process loads and starts the socket library
  // and binds the address-information functions; a failure raises
  // EIdStackInitializationFailed with the underlying message, and the next
  // construction tries again.
  TIdStackWindows();

  // The first answer of the resolver only; an unknown name raises 11001
  // "Host not found.". Without the address-information functions IPv4 names
  // go to gethostbyname and IPv6 names raise EIdIPv6Unavailable.
  std::string LookupHostAddress(const std::string& name, TIdIPVersion ipVersion) override;
  std::string GetLocalHostName() override;
  // An empty address binds to the any-address; port 0 lets the system choose.
  void Bind(TIdStackSocketHandle handle, const std::string& address, std::uint16_t port,
            TIdIPVersion ipVersion) override;
  // Blocks until connected or failed; a refusal raises 10061.
  void Connect(TIdStackSocketHandle handle, const std::string& address, std::uint16_t port,
               TIdIPVersion ipVersion) override;
  // shutdown(SD_SEND), then closesocket; neither result matters.
  bool StartConnect(TIdStackSocketHandle handle, const std::string& address, std::uint16_t port,
                    TIdIPVersion ipVersion) override;
  // select on the socket's write and exception sets: a failed attempt
  // lands in the latter, with its code in SO_ERROR. A negative limit other
  // than TimeoutInfinite looks once.
  bool WaitConnect(TIdStackSocketHandle handle, std::int32_t timeoutMs) override;
  void Disconnect(TIdStackSocketHandle handle) override;
  // Cancels the socket's pending I/O requests (CancelIoEx), which ends a
  // blocking connect with a socket error and keeps the handle open.
  void InterruptConnect(TIdStackSocketHandle handle) override;
  void GetPeerAddress(TIdStackSocketHandle handle, std::string& address, std::uint16_t& port,
                      TIdIPVersion& ipVersion) override;
  void GetLocalAddress(TIdStackSocketHandle handle, std::string& address, std::uint16_t& port,
                       TIdIPVersion& ipVersion) override;
  void Listen(TIdStackSocketHandle handle, int backlog) override;
  // A peer of another family closes the new socket and raises
  // EIdIPVersionUnsupported.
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
  int RawSend(TIdStackSocketHandle handle, const void* buffer, int length, int flags) override;
  int RawShutdown(TIdStackSocketHandle handle, int how) override;
  int RawSetOption(TIdStackSocketHandle handle, int level, int name, const void* value,
                   int length) override;
  int RawGetOption(TIdStackSocketHandle handle, int level, int name, void* value,
                   int& length) override;
  // With `overlapped`, WSASocketA with WSA_FLAG_OVERLAPPED; otherwise socket.
  TIdStackSocketHandle RawSocket(int family, int socketType, int protocol,
                                 bool overlapped) override;
  void SetBlockingMode(TIdStackSocketHandle handle, bool blocking) override;
};

// A socket set in the system's own descriptor-set layout (a count and room
// for 64 handles), so that select takes it as it is, with a lock of its own.
// The waits copy the set under the lock and wait on the copy outside it, so
// Add and Remove from another thread never wait for a select.
class TIdSocketListWindows final : public TIdSocketList {
 public:
  static constexpr int Capacity = 64;

  // The system's fd_set: a count followed by the handles.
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
  // The system's membership test (__WSAFDIsSet).
  bool Contains(TIdStackSocketHandle handle) override;
  bool WaitReadable(std::int32_t timeoutMs) override;
  bool WaitReadableList(std::unique_ptr<TIdSocketList>& ready, std::int32_t timeoutMs) override;

  // Waits on copies of the given sets (null ones stay absent); each given set
  // then holds only its ready sockets. True when any socket is ready.
  static bool SelectLists(TIdSocketListWindows* readSet, TIdSocketListWindows* writeSet,
                          TIdSocketListWindows* errorSet, std::int32_t timeoutMs);
  // select on the sets themselves, which keep only their ready sockets.
  // `timeoutMs`: TimeoutInfinite waits without limit, 0 looks once, other
  // values wait that long (whole seconds and the rest in microseconds); other
  // negative values raise 10022. A failed select raises the socket error.
  static bool SelectSets(DescriptorSet* readSet, DescriptorSet* writeSet,
                         DescriptorSet* errorSet, std::int32_t timeoutMs);

  DescriptorSet Copy();
  void Assign(const DescriptorSet& set);

 private:
  DescriptorSet set_;
};
