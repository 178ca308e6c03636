// The Windows stack's own behaviour: the start of the socket library once per
// process, the lookup paths, the select time limit, and faults injected
// through the socket function table.
#include "IdStackWindows.h"
#include "StackTestSupport.h"
// After IdStack.h, whose error constants the system's socket headers would
// otherwise turn into numbers.
#include "IdWinsockWindows.h"
#include "ScopedWinsockFunction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "IdException.h"
#include "LoopbackPeers.h"
#include "PeerSockets.h"
#include "Rtl/RtlException.h"
#include "Rtl/RtlSystemError.h"

namespace {

using namespace std::chrono_literals;

using WindowsStack = LiveStack;

TEST_F(WindowsStack, PlatformClassesAreTheDefaults) {
  EXPECT_EQ(SharedStackClass, &CreatePlatformStack);
  EXPECT_NE(dynamic_cast<TIdStackWindows*>(SharedStack), nullptr);
  const std::unique_ptr<TIdSocketList> list = NewSocketList();
  EXPECT_NE(dynamic_cast<TIdSocketListWindows*>(list.get()), nullptr);
  EXPECT_EQ(IPVersionFamily(Id_IPv4), 2);
  EXPECT_EQ(IPVersionFamily(Id_IPv6), 23);
}

TEST_F(WindowsStack, OptionsHaveWinsockValues) {
  const auto options = Stack().Options();
  EXPECT_EQ(options.solSocket, 0xFFFF);
  EXPECT_EQ(options.soReuseAddr, 4);
  EXPECT_EQ(options.soBroadcast, 0x20);
  EXPECT_EQ(options.soType, 0x1008);
  EXPECT_EQ(options.ipprotoTcp, 6);
  EXPECT_EQ(options.tcpNoDelay, 1);
  EXPECT_EQ(options.sockStream, 1);
}

int startUps = 0;
int WSAAPI CountingStartUp(WORD version, LPWSADATA data) {
  ++startUps;
  return ::WSAStartup(version, data);
}

TEST_F(WindowsStack, TheSocketLibraryIsStartedOncePerProcess) {
  EXPECT_TRUE(SocketLibraryStarted());
  EXPECT_TRUE(SocketLibraryLoaded());
  EXPECT_TRUE(AddressInfoAvailable());
  const HMODULE library = SocketLibraryHandle();

  startUps = 0;
  ScopedWinsockFunction count(IdWinsock::WSAStartup, &CountingStartUp);
  ReleaseStack();
  ASSERT_EQ(SharedStack, nullptr);
  EXPECT_TRUE(SocketLibraryLoaded()) << "destroying the stack does not stop the library";
  AcquireStack();
  ASSERT_NE(SharedStack, nullptr);
  EXPECT_EQ(startUps, 0);
  EXPECT_EQ(SocketLibraryHandle(), library);
}

int WSAAPI RefusingStartUp(WORD, LPWSADATA) { return WSAVERNOTSUPPORTED; }

TEST(WindowsStackStart, FailedStartRaisesStackInitializationFailedAndTheNextStartTriesAgain) {
  ASSERT_EQ(SharedStackUsers(), 0u);
  // As at the start of a process: nothing loaded, the table unbound.
  StopSocketLibrary();
  ASSERT_FALSE(SocketLibraryLoaded());
  {
    ScopedWinsockFunction refuse(IdWinsock::WSAStartup, &RefusingStartUp);
    try {
      AcquireStack();
      ADD_FAILURE() << "nothing raised";
    } catch (const EIdStackInitializationFailed& e) {
      EXPECT_EQ(e.Message(), "Error on loading Winsock2 library (WS2_32.DLL): " +
                                 SystemErrorText(WSAVERNOTSUPPORTED));
    }
  }
  EXPECT_EQ(SharedStackUsers(), 0u);
  EXPECT_EQ(SharedStack, nullptr);
  EXPECT_FALSE(SocketLibraryStarted());
  EXPECT_FALSE(SocketLibraryLoaded());

  AcquireStack();
  EXPECT_TRUE(SocketLibraryStarted());
  EXPECT_TRUE(SocketLibraryLoaded());
  EXPECT_TRUE(AddressInfoAvailable());
  ReleaseStack();
}

// A resolver that answers from a list the test sets, and records what it was
// asked and what it freed.
struct InjectedResolver {
  static inline std::vector<sockaddr_storage> answers;
  static inline int result = 0;
  static inline DWORD systemError = 0;
  static inline std::string askedName;
  static inline bool askedForService = false;
  static inline addrinfo askedHints{};
  static inline int freed = 0;

  static void Reset() {
    answers.clear();
    result = 0;
    systemError = 0;
    askedName.clear();
    askedForService = false;
    askedHints = addrinfo{};
    freed = 0;
  }

  static sockaddr_storage IPv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    const std::uint8_t bytes[] = {a, b, c, d};
    std::memcpy(&in->sin_addr, bytes, 4);
    return storage;
  }

  static sockaddr_storage IPv6Loopback() {
    sockaddr_storage storage{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr.s6_addr[15] = 1;
    return storage;
  }

  static int WSAAPI GetAddrInfo(const char* node, const char* service, const addrinfo* hints,
                                addrinfo** list) {
    askedName = node;
    askedForService = service != nullptr;
    askedHints = *hints;
    if (result != 0) {
      SetLastError(systemError);
      return result;
    }
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    for (const auto& answer : answers) {
      auto* entry = new addrinfo{};
      entry->ai_family = answer.ss_family;
      entry->ai_socktype = SOCK_STREAM;
      entry->ai_addrlen = answer.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      entry->ai_addr = reinterpret_cast<sockaddr*>(new sockaddr_storage(answer));
      *tail = entry;
      tail = &entry->ai_next;
    }
    *list = head;
    return 0;
  }

  static void WSAAPI FreeAddrInfo(addrinfo* list) {
    ++freed;
    while (list != nullptr) {
      addrinfo* next = list->ai_next;
      delete reinterpret_cast<sockaddr_storage*>(list->ai_addr);
      delete list;
      list = next;
    }
  }
};

class WindowsLookup : public LiveStack {
 protected:
  // After the stack has started, which binds the real functions.
  void SetUp() override {
    LiveStack::SetUp();
    InjectedResolver::Reset();
    getaddrinfo_.emplace(IdWinsock::getaddrinfo, &InjectedResolver::GetAddrInfo);
    freeaddrinfo_.emplace(IdWinsock::freeaddrinfo, &InjectedResolver::FreeAddrInfo);
  }
  void TearDown() override {
    freeaddrinfo_.reset();
    getaddrinfo_.reset();
    LiveStack::TearDown();
  }
  std::optional<ScopedAddressInfoFunction<decltype(&::getaddrinfo)>> getaddrinfo_;
  std::optional<ScopedAddressInfoFunction<decltype(&::freeaddrinfo)>> freeaddrinfo_;
};

TEST_F(WindowsLookup, OnlyTheFirstAnswerCounts) {
  InjectedResolver::answers = {InjectedResolver::IPv4(192, 0, 2, 7),
                               InjectedResolver::IPv4(198, 51, 100, 9)};
  EXPECT_EQ(Stack().LookupHostAddress(" Some.Host ", Id_IPv4), "192.0.2.7");
  EXPECT_EQ(InjectedResolver::askedName, " Some.Host ") << "the name passes unchanged";
  EXPECT_FALSE(InjectedResolver::askedForService);
  EXPECT_EQ(InjectedResolver::askedHints.ai_family, AF_INET);
  EXPECT_EQ(InjectedResolver::askedHints.ai_socktype, SOCK_STREAM);
  EXPECT_EQ(InjectedResolver::askedHints.ai_flags, 0);
  EXPECT_EQ(InjectedResolver::askedHints.ai_protocol, 0);
  EXPECT_EQ(InjectedResolver::freed, 1);
}

TEST_F(WindowsLookup, IPv6AnswerIsWrittenInFull) {
  InjectedResolver::answers = {InjectedResolver::IPv6Loopback()};
  EXPECT_EQ(Stack().LookupHostAddress("six", Id_IPv6), "0:0:0:0:0:0:0:1");
  EXPECT_EQ(InjectedResolver::askedHints.ai_family, 23);
  EXPECT_EQ(InjectedResolver::freed, 1);
}

TEST_F(WindowsLookup, ListIsFreedWhenTheAnswerIsUnusable) {
  InjectedResolver::answers = {InjectedResolver::IPv6Loopback()};
  EXPECT_THROW(Stack().LookupHostAddress("mixed", Id_IPv4), EIdIPVersionUnsupported);
  EXPECT_EQ(InjectedResolver::freed, 1);
}

TEST_F(WindowsLookup, ResolverFailuresBecomeSocketErrors) {
  struct Case {
    int result;
    int code;
    const char* message;
  };
  const Case cases[] = {
      // Windows answers with socket error codes, which pass unchanged.
      {11001, 11001, "Socket Error # 11001\r\nHost not found."},
      {11002, 11002, "Socket Error # 11002\r\n"},
      {10047, 10047, "Socket Error # 10047\r\nAddress family not supported by protocol family."},
      // The resolver numbering 1..10 is mapped.
      {8, 11001, "Socket Error # 11001\r\nHost not found."},
      {2, 11002, "Socket Error # 11002\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    InjectedResolver::result = c.result;
    ExpectSocketError([&] { Stack().LookupHostAddress("no.such.host", Id_IPv4); }, c.code,
                      c.message);
  }
  EXPECT_EQ(InjectedResolver::freed, 0) << "a failed lookup has no list to free";
}

TEST_F(WindowsLookup, SystemErrorRaisesEOSErrorWithTheSystemsCode) {
  InjectedResolver::result = 11;
  InjectedResolver::systemError = ERROR_NOT_ENOUGH_MEMORY;
  try {
    Stack().LookupHostAddress("name", Id_IPv4);
    ADD_FAILURE() << "nothing raised";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), 8);
    EXPECT_EQ(e.Message(), "System Error.  Code: 8.\r\n" + SystemErrorText(8));
  }
}

// The lookup path of a system without the address-information functions.
class WindowsLookupWithoutAddressInfo : public LiveStack {
 protected:
  void SetUp() override {
    LiveStack::SetUp();
    UnbindAddressInfoFunctions();
  }
  void TearDown() override {
    BindAddressInfoFunctions();
    LiveStack::TearDown();
  }
};

TEST_F(WindowsLookupWithoutAddressInfo, IPv4NamesGoToGetHostByName) {
  ASSERT_FALSE(AddressInfoAvailable());
  EXPECT_EQ(Stack().LookupHostAddress("127.0.0.1", Id_IPv4), "127.0.0.1");
  ScopedWinsockFunction unknown(IdWinsock::gethostbyname, [](const char*) -> hostent* {
    ::WSASetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
  });
  ExpectSocketError([&] { Stack().LookupHostAddress("no.such.host", Id_IPv4); }, 11001,
                    "Socket Error # 11001\r\nHost not found.");
}

TEST_F(WindowsLookupWithoutAddressInfo, IPv6NamesAreUnavailable) {
  try {
    Stack().LookupHostAddress("six", Id_IPv6);
    ADD_FAILURE() << "nothing raised";
  } catch (const EIdIPv6Unavailable& e) {
    EXPECT_EQ(e.Message(), "IPv6 unavailable");
  }
  EXPECT_THROW(Stack().LookupHostAddress("x", static_cast<TIdIPVersion>(7)),
               EIdIPVersionUnsupported);
}

// A reset that arrives while a receive waits. (Wine, unlike Windows, reads a
// reset that arrived before the receive as an orderly close.)
TEST_F(WindowsStack, ResetWhileAReceiveWaitsRaisesTheReset) {
  std::uint16_t port = 0;
  const peer_sockets::PeerSocket listener = peer_sockets::OpenBoundLoopback(port);
  peer_sockets::StartListening(listener, 1);
  std::thread resetter([listener] {
    const peer_sockets::PeerSocket connection = peer_sockets::AcceptWithin(listener, 5000);
    if (connection == peer_sockets::kNoSocket) return;
    std::this_thread::sleep_for(300ms);
    peer_sockets::SetResetOnClose(connection);
    peer_sockets::ClosePeerSocket(connection);
  });
  {
    OwnedSocket socket(ConnectedSocket(port));
    std::uint8_t byte = 0;
    try {
      Stack().Receive(socket, &byte, 1);
      ADD_FAILURE() << "nothing raised";
    } catch (const EIdSocketError& e) {
      EXPECT_TRUE(e.ErrorCode() == 10054 || e.ErrorCode() == 10053) << e.Message();
      EXPECT_EQ(e.Message(), Stack().SocketErrorMessage(e.ErrorCode()));
    }
  }
  resetter.join();
  peer_sockets::ClosePeerSocket(listener);
}

// What the injected select was given.
struct InjectedSelect {
  static inline int calls = 0;
  static inline std::optional<timeval> limit;
  static inline int failWith = 0;

  static int WSAAPI Select(int, fd_set* read, fd_set* write, fd_set* error, timeval* timeout) {
    ++calls;
    limit = timeout != nullptr ? std::optional<timeval>(*timeout) : std::nullopt;
    if (failWith != 0) {
      ::WSASetLastError(failWith);
      return SOCKET_ERROR;
    }
    // Nothing became ready: select leaves every set empty.
    for (fd_set* set : {read, write, error}) {
      if (set != nullptr) set->fd_count = 0;
    }
    return 0;
  }
};

TEST_F(WindowsStack, SelectTimeLimitIsSplitIntoSecondsAndMicroseconds) {
  InjectedSelect::calls = 0;
  InjectedSelect::failWith = 0;
  ScopedWinsockFunction select(IdWinsock::select, &InjectedSelect::Select);
  TIdSocketListWindows list;
  list.Add(1234);
  struct Case {
    std::int32_t timeoutMs;
    long seconds;
    long microseconds;
  };
  for (const Case& c : {Case{1500, 1, 500000}, Case{0, 0, 0}, Case{999, 0, 999000},
                        Case{2000, 2, 0}, Case{125, 0, 125000}}) {
    SCOPED_TRACE(c.timeoutMs);
    EXPECT_FALSE(list.WaitReadable(c.timeoutMs));
    ASSERT_TRUE(InjectedSelect::limit.has_value());
    EXPECT_EQ(InjectedSelect::limit->tv_sec, c.seconds);
    EXPECT_EQ(InjectedSelect::limit->tv_usec, c.microseconds);
  }
  EXPECT_FALSE(list.WaitReadable(TimeoutInfinite));
  EXPECT_FALSE(InjectedSelect::limit.has_value()) << "no limit: no time value at all";
  EXPECT_EQ(InjectedSelect::calls, 6);

  ExpectSocketError([&] { list.WaitReadable(-5); }, 10022);
  EXPECT_EQ(InjectedSelect::calls, 6) << "a bad time limit never reaches select";

  InjectedSelect::failWith = WSAENOTSOCK;
  EXPECT_THROW(list.WaitReadable(0), EIdNotASocket);
  InjectedSelect::failWith = WSAENETDOWN;
  ExpectSocketError([&] { list.WaitReadable(0); }, 10050, "Socket Error # 10050\r\nNetwork is down.");
}

TEST_F(WindowsStack, SelectListsReducesEachGivenSet) {
  LoopbackPeer quiet(PeerBehaviour::Silent);
  LoopbackPeer greeting(PeerBehaviour::Greeting, 1);
  OwnedSocket silentSocket(ConnectedSocket(quiet.Port()));
  OwnedSocket talking(ConnectedSocket(greeting.Port()));
  ASSERT_TRUE(greeting.WaitHandled(1, 5s));

  TIdSocketListWindows readSet, writeSet, errorSet;
  readSet.Add(silentSocket);
  readSet.Add(talking);
  writeSet.Add(silentSocket);
  errorSet.Add(silentSocket);
  ASSERT_TRUE(TIdSocketListWindows::SelectLists(&readSet, &writeSet, &errorSet, 5000));
  ASSERT_EQ(readSet.Count(), 1);
  EXPECT_EQ(readSet.ItemAt(0), talking.Get());
  ASSERT_EQ(writeSet.Count(), 1) << "a connected socket with room to send is writable";
  EXPECT_EQ(writeSet.ItemAt(0), silentSocket.Get());
  EXPECT_EQ(errorSet.Count(), 0);

  TIdSocketListWindows quietSet;
  quietSet.Add(silentSocket);
  EXPECT_FALSE(TIdSocketListWindows::SelectLists(&quietSet, nullptr, nullptr, 0));
  EXPECT_EQ(quietSet.Count(), 0);
}

TEST_F(WindowsStack, FailedSocketCallsRaiseTheirCode) {
  {
    ScopedWinsockFunction fail(IdWinsock::socket, [](int, int, int) -> SOCKET {
      ::WSASetLastError(WSAEMFILE);
      return INVALID_SOCKET;
    });
    ExpectSocketError([&] { NewTcpSocket(); }, 10024,
                      "Socket Error # 10024\r\nToo many open files.");
  }
  OwnedSocket socket(NewTcpSocket());
  {
    ScopedWinsockFunction fail(IdWinsock::connect, [](SOCKET, const sockaddr*, int) -> int {
      ::WSASetLastError(WSAETIMEDOUT);
      return SOCKET_ERROR;
    });
    ExpectSocketError([&] { Stack().Connect(socket, "127.0.0.1", 9, Id_IPv4); }, 10060,
                      "Socket Error # 10060\r\nConnection timed out.");
  }
  {
    ScopedWinsockFunction fail(IdWinsock::recv, [](SOCKET, char*, int, int) -> int {
      ::WSASetLastError(WSAECONNABORTED);
      return SOCKET_ERROR;
    });
    std::uint8_t byte = 0;
    ExpectSocketError([&] { Stack().Receive(socket, &byte, 1); }, 10053,
                      "Socket Error # 10053\r\nSoftware caused connection abort.");
  }
}

// What the injected shutdown and closesocket saw.
struct InjectedClose {
  static inline int shutdownHow = -1;
  static inline std::vector<SOCKET> closed;
};

TEST_F(WindowsStack, DisconnectStopsSendingThenClosesAndIgnoresFailures) {
  InjectedClose::shutdownHow = -1;
  InjectedClose::closed.clear();
  TIdStackSocketHandle handle = NewTcpSocket();
  {
    ScopedWinsockFunction failShutdown(IdWinsock::shutdown, [](SOCKET, int how) -> int {
      InjectedClose::shutdownHow = how;
      ::WSASetLastError(WSAENOTCONN);
      return SOCKET_ERROR;
    });
    ScopedWinsockFunction countClose(IdWinsock::closesocket, [](SOCKET socket) -> int {
      InjectedClose::closed.push_back(socket);
      return ::closesocket(socket);
    });
    EXPECT_NO_THROW(Stack().Disconnect(handle));
  }
  EXPECT_EQ(InjectedClose::shutdownHow, SD_SEND);
  EXPECT_EQ(InjectedClose::closed, std::vector<SOCKET>{handle});
}

struct InjectedSocketCreation {
  static inline DWORD flags = 0;
  static inline int calls = 0;
};

TEST_F(WindowsStack, OverlappedSocketsComeFromWSASocket) {
  InjectedSocketCreation::calls = 0;
  ScopedWinsockFunction count(
      IdWinsock::WSASocketA,
      [](int family, int type, int protocol, LPWSAPROTOCOL_INFOA info, GROUP group,
         DWORD flags) -> SOCKET {
        ++InjectedSocketCreation::calls;
        InjectedSocketCreation::flags = flags;
        return ::WSASocketA(family, type, protocol, info, group, flags);
      });
  const auto options = Stack().Options();
  OwnedSocket plain(Stack().CreateSocket(options.sockStream, options.ipprotoTcp, Id_IPv4, false));
  EXPECT_EQ(InjectedSocketCreation::calls, 0);
  OwnedSocket overlapped(
      Stack().CreateSocket(options.sockStream, options.ipprotoTcp, Id_IPv4, true));
  EXPECT_EQ(InjectedSocketCreation::calls, 1);
  EXPECT_EQ(InjectedSocketCreation::flags, static_cast<DWORD>(WSA_FLAG_OVERLAPPED));
  EXPECT_EQ(Stack().ReadSocketOption(overlapped, options.solSocket, options.soType),
            options.sockStream);
}

}  // namespace
