// A stack class with no operating system behind it, for the tests of the
// stack core. It counts constructions, destructions and lookups and answers
// lookups from a table.
#pragma once

#include <map>
#include <string>

#include "IdStack.h"

class FakeStack : public TIdStack {
 public:
  static inline int constructed = 0;
  static inline int destroyed = 0;
  static inline int lookups = 0;
  static inline bool failNextConstruction = false;
  static inline std::map<std::string, std::string> addresses;
  static inline int lastError = 0;

  static void ResetCounters();
  static std::unique_ptr<TIdStack> Create();

  FakeStack();
  ~FakeStack() override;

  // The table's text for the name, read as an address of the version.
  TIdIPAddress LookupHostAddress(const std::string& name, TIdIPVersion ipVersion) override;
  std::string GetLocalHostName() override { return "fakehost"; }
  void Bind(TIdStackSocketHandle, const TIdIPAddress&, std::uint16_t) override {}
  void Connect(TIdStackSocketHandle, const TIdIPAddress&, std::uint16_t) override {}
  void Disconnect(TIdStackSocketHandle) override {}
  void InterruptConnect(TIdStackSocketHandle) override {}
  void Close(TIdStackSocketHandle) override {}
  bool StartConnect(TIdStackSocketHandle, const TIdIPAddress&, std::uint16_t) override {
    return true;
  }
  bool WaitConnect(TIdStackSocketHandle, std::int32_t) override { return true; }
  void SetBlockingMode(TIdStackSocketHandle, bool) override {}
  void GetPeerAddress(TIdStackSocketHandle, TIdIPAddress&, std::uint16_t&) override {}
  void GetLocalAddress(TIdStackSocketHandle, TIdIPAddress&, std::uint16_t&) override {}
  void Listen(TIdStackSocketHandle, int) override {}
  TIdStackSocketHandle Accept(TIdStackSocketHandle, TIdIPAddress&, std::uint16_t&) override {
    return Id_INVALID_SOCKET;
  }
  std::uint16_t HostToNet16(std::uint16_t value) override;
  std::uint32_t HostToNet32(std::uint32_t value) override;
  std::uint16_t NetToHost16(std::uint16_t value) override { return HostToNet16(value); }
  std::uint32_t NetToHost32(std::uint32_t value) override { return HostToNet32(value); }
  int GetLastSocketError() override { return lastError; }
  void SetLastSocketError(int code) override { lastError = code; }
  TIdStackSocketHandle CreateSocket(int, int, TIdIPVersion, bool) override { return 3; }
  std::int32_t ReadSocketOption(TIdStackSocketHandle, int, int) override { return 0; }
  void WriteSocketOption(TIdStackSocketHandle, int, int, std::int32_t) override {}
  int Receive(TIdStackSocketHandle, std::uint8_t*, int) override { return 0; }
  int Send(TIdStackSocketHandle, const std::uint8_t*, int length) override { return length; }
  OptionNames Options() const override { return {1, 2, 6, 3, 6, 1, 1}; }
};

// Installs FakeStack as the stack class for one test and restores the
// previous class afterwards. The test must give back every use it takes.
class ScopedFakeStackClass {
 public:
  ScopedFakeStackClass();
  ~ScopedFakeStackClass();

 private:
  TIdStackClass previous_;
};
