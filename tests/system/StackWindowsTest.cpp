// The Windows stack's own behaviour: the start of the socket library once per
// process, the lookup paths, the select time limit, and faults injected
// through the socket function table.
#include "IdStackWindows.h"
#include "IdWinsockWindows.h"
#include "ScopedWinsockFunction.h"
#include "StackTestSupport.h"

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

// The expected values are plain numbers, so a wrong constant cannot hide behind the same name on
// both sides. Several are peculiar to Winsock: 0xFFFF for the socket level and 23 for the IPv6
// family, for example.
TEST_F(WindowsStack, OptionsHaveWinsockValues) {
  const auto options = Stack().Options();
  EXPECT_EQ(options.solSocket, 0xFFFF);
  EXPECT_EQ(options.soReuseAddr, 4);
  EXPECT_EQ(options.soBroadcast, 0x20);
  EXPECT_EQ(options.soType, 0x1008);
  EXPECT_EQ(options.ipprotoTcp, 6);
  EXPECT_EQ(options.tcpNoDelay, 1);
  EXPECT_EQ(options.sockStream, 1);
  EXPECT_EQ(IPVersionFamily(Id_IPv4), 2);
  EXPECT_EQ(IPVersionFamily(Id_IPv6), 23);
}

// A function table entry is a plain function pointer and can carry no state, so the count lives at
// namespace scope. It keeps its value between tests and must be zeroed before use.
int startUps = 0;
int WSAAPI CountingStartUp(WORD version, LPWSADATA data) {
  ++startUps;
  // Forwards to the directly linked function. Going through the table entry would come straight
  // back here while the replacement is in place.
  return ::WSAStartup(version, data);
}

// The fixture has already started the library when the counter is installed, so any count at all
// means a second start.
TEST_F(WindowsStack, TheSocketLibraryIsStartedOncePerProcess) {
  EXPECT_TRUE(SocketLibraryStarted());
  EXPECT_TRUE(SocketLibraryLoaded());
  EXPECT_TRUE(AddressInfoAvailable());
  const HMODULE library = SocketLibraryHandle();

  startUps = 0;
  ScopedWinsockFunction count(IdWinsock::WSAStartup, &CountingStartUp);
  // The fixture holds the only use, since its set-up demands zero users first, so this single
  // release destroys the stack.
  ReleaseStack();
  ASSERT_EQ(SharedStack, nullptr);
  EXPECT_TRUE(SocketLibraryLoaded()) << "destroying the stack does not stop the library";
  AcquireStack();
  ASSERT_NE(SharedStack, nullptr);
  EXPECT_EQ(startUps, 0);
  // The same module handle, together with a zero count, shows that the library was kept and not
  // loaded afresh.
  EXPECT_EQ(SocketLibraryHandle(), library);
}

// WSAStartup reports failure through its return value and not through the last error, so returning
// the code is enough.
int WSAAPI RefusingStartUp(WORD, LPWSADATA) { return WSAVERNOTSUPPORTED; }

// A plain test and not the fixture, whose set-up would start the stack before the failure could be
// arranged.
TEST(WindowsStackStart, FailedStartRaisesStackInitializationFailedAndTheNextStartTriesAgain) {
  ASSERT_EQ(SharedStackUsers(), 0u);
  // As at the start of a process: nothing loaded, the table unbound.
  StopSocketLibrary();
  ASSERT_FALSE(SocketLibraryLoaded());
  {
    // The inner block limits the replacement to the first start; the second one below must reach
    // the real function.
    ScopedWinsockFunction refuse(IdWinsock::WSAStartup, &RefusingStartUp);
    try {
      AcquireStack();
      ADD_FAILURE() << "nothing raised";
    } catch (const EIdStackInitializationFailed& e) {
      EXPECT_EQ(e.Message(), "Error on loading Winsock2 library (WS2_32.DLL): " +
                                 SystemErrorText(WSAVERNOTSUPPORTED));
    }
  }
  // A failed start must not leave a use counted, or the set-up of every later fixture test would
  // stop at its zero-users check.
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

// The lookup path of a system without the address-information functions.
class WindowsLookupWithoutAddressInfo : public LiveStack {
 protected:
  // The base set-up goes first: starting the stack can bind the address-information functions,
  // which would undo an earlier unbind.
  void SetUp() override {
    LiveStack::SetUp();
    UnbindAddressInfoFunctions();
  }
  // The bindings belong to the process and not to one stack, so without this later tests would
  // also run on the fallback lookup.
  void TearDown() override {
    BindAddressInfoFunctions();
    LiveStack::TearDown();
  }
};

TEST_F(WindowsLookupWithoutAddressInfo, IPv4NamesGoToGetHostByName) {
  ASSERT_FALSE(AddressInfoAvailable());
  EXPECT_EQ(Stack().LookupHostAddress("127.0.0.1", Id_IPv4).Text(), "127.0.0.1");
  // A lambda without captures converts to the plain function pointer that the entry holds. It
  // fails as gethostbyname does, with a null result and the reason in the last error.
  ScopedWinsockFunction unknown(IdWinsock::gethostbyname, [](const char*) -> hostent* {
    ::WSASetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
  });
  ExpectSocketError([&] { Stack().LookupHostAddress("no.such.host", Id_IPv4); }, 11001,
                    "Socket Error # 11001\r\nHost not found.");
}

// Every address of a name, on a system whose only lookup gives one IPv4
// address: that one, and the IPv4 lookup's failure when there is none.
TEST_F(WindowsLookupWithoutAddressInfo, EveryAddressIsTheOneIPv4AddressTheOldLookupGives) {
  // Guards the premise: with the functions bound, the checks below would pass through the other
  // lookup path and prove nothing about this one.
  ASSERT_FALSE(AddressInfoAvailable());
  std::vector<std::string> texts;
  for (const TIdIPAddress& address : Stack().LookupHostAddresses("127.0.0.1", std::nullopt)) {
    texts.push_back(address.Text());
  }
  EXPECT_EQ(texts, std::vector<std::string>{"127.0.0.1"});
  ASSERT_EQ(Stack().LookupHostAddresses("127.0.0.1", Id_IPv4).size(), 1u);
  // Asking for IPv6 alone raises an error; an empty list would look like a name that simply has no
  // addresses.
  EXPECT_THROW(Stack().LookupHostAddresses("six", Id_IPv6), EIdIPv6Unavailable);
  ScopedWinsockFunction unknown(IdWinsock::gethostbyname, [](const char*) -> hostent* {
    ::WSASetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
  });
  // With no version requested, the caller sees the IPv4 lookup's own error and not the complaint
  // about missing IPv6.
  ExpectSocketError([&] { Stack().LookupHostAddresses("no.such.host", std::nullopt); }, 11001,
                    "Socket Error # 11001\r\nHost not found.");
}

TEST_F(WindowsLookupWithoutAddressInfo, IPv6NamesAreUnavailable) {
  try {
    Stack().LookupHostAddress("six", Id_IPv6);
    ADD_FAILURE() << "nothing raised";
  } catch (const EIdIPv6Unavailable& e) {
    EXPECT_EQ(e.Message(), "IPv6 unavailable");
  }
  // A version value that the stack does not support gets its own exception, distinct from IPv6
  // being unavailable.
  EXPECT_THROW(Stack().LookupHostAddress("x", static_cast<TIdIPVersion>(7)),
               EIdIPVersionUnsupported);
}

// A reset that arrives while a receive waits. (Wine, unlike Windows, reads a
// reset that arrived before the receive as an orderly close.)
TEST_F(WindowsStack, ResetWhileAReceiveWaitsRaisesTheReset) {
  std::uint16_t port = 0;
  const peer_sockets::PeerSocket listener = peer_sockets::OpenBoundLoopback(port);
  peer_sockets::StartListening(listener, 1);
  // The accept has a limit, so the thread ends and can be joined even if no connection arrives.
  std::thread resetter([listener] {
    const peer_sockets::PeerSocket connection = peer_sockets::AcceptWithin(listener, 5000);
    if (connection == peer_sockets::kNoSocket) return;
    // Gives the main thread time to enter Receive; a reset sent earlier would test the other order
    // of events.
    std::this_thread::sleep_for(300ms);
    // Must precede the close. An ordinary close ends the connection in good order, and the receive
    // would then have no reset to report.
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
      // Either the reset code 10054 or the abort code 10053 is accepted, so the message is
      // compared with the text for whichever code came.
      EXPECT_TRUE(e.ErrorCode() == 10054 || e.ErrorCode() == 10053) << e.Message();
      EXPECT_EQ(e.Message(), Stack().SocketErrorMessage(e.ErrorCode()));
    }
  }
  // The listener is closed only after the join, because the thread may still be accepting on it.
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
    // Copies the time value, since the pointer is only good during the call. An empty optional
    // records that a null pointer was passed, which select takes as no limit.
    limit = timeout != nullptr ? std::optional<timeval>(*timeout) : std::nullopt;
    if (failWith != 0) {
      ::WSASetLastError(failWith);
      return SOCKET_ERROR;
    }
    // Nothing became ready: select leaves every set empty.
    for (fd_set* set : {read, write, error}) {
      // A Winsock fd_set is a count followed by an array, so a zero count empties it whatever the
      // array still holds.
      if (set != nullptr) set->fd_count = 0;
    }
    return 0;
  }
};

TEST_F(WindowsStack, SelectTimeLimitIsSplitIntoSecondsAndMicroseconds) {
  InjectedSelect::calls = 0;
  InjectedSelect::failWith = 0;
  ScopedWinsockFunction select(IdWinsock::select, &InjectedSelect::Select);
  TIdSocketListBSD list;
  // The number need not be a real socket, because the injected select never looks at it.
  list.Add(1234);
  struct Case {
    std::int32_t timeoutMs;
    long seconds;
    long microseconds;
  };
  // For 1500 ms the whole second goes to tv_sec and the remaining 500 ms become 500000
  // microseconds. Zero must still arrive as a time value of zero, which polls, and not as a
  // missing one, which waits forever.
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
  // Five timed cases and the infinite one make six calls.
  EXPECT_EQ(InjectedSelect::calls, 6);

  ExpectSocketError([&] { list.WaitReadable(-5); }, 10022);
  EXPECT_EQ(InjectedSelect::calls, 6) << "a bad time limit never reaches select";

  InjectedSelect::failWith = WSAENOTSOCK;
  // This code has an exception type of its own, while WSAENETDOWN below is checked as a general
  // socket error with its text.
  EXPECT_THROW(list.WaitReadable(0), EIdNotASocket);
  InjectedSelect::failWith = WSAENETDOWN;
  ExpectSocketError([&] { list.WaitReadable(0); }, 10050, "Socket Error # 10050\r\nNetwork is down.");
}

// Each replacement sets the last error and returns the failure value of the function it stands in
// for, so code and message must come from the stack's own checking.
TEST_F(WindowsStack, FailedSocketCallsRaiseTheirCode) {
  {
    ScopedWinsockFunction fail(IdWinsock::socket, [](int, int, int) -> SOCKET {
      ::WSASetLastError(WSAEMFILE);
      return INVALID_SOCKET;
    });
    ExpectSocketError([&] { NewTcpSocket(); }, 10024,
                      "Socket Error # 10024\r\nToo many open files.");
  }
  // Created between the blocks, when the socket function is real again, and shared by the connect
  // and receive cases.
  OwnedSocket socket(NewTcpSocket());
  {
    ScopedWinsockFunction fail(IdWinsock::connect, [](SOCKET, const sockaddr*, int) -> int {
      ::WSASetLastError(WSAETIMEDOUT);
      return SOCKET_ERROR;
    });
    ExpectSocketError([&] { Stack().Connect(socket, TIdIPAddress::Parse("127.0.0.1", Id_IPv4), 9); }, 10060,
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
  // Minus one is none of the valid shutdown modes, which run from 0 to 2, so it shows when
  // shutdown was not called.
  static inline int shutdownHow = -1;
  static inline std::vector<SOCKET> closed;
};

TEST_F(WindowsStack, DisconnectStopsSendingThenClosesAndIgnoresFailures) {
  InjectedClose::shutdownHow = -1;
  InjectedClose::closed.clear();
  // Held as a bare handle because Disconnect closes it; an OwnedSocket would close it a second
  // time.
  TIdStackSocketHandle handle = NewTcpSocket();
  {
    ScopedWinsockFunction failShutdown(IdWinsock::shutdown, [](SOCKET, int how) -> int {
      InjectedClose::shutdownHow = how;
      ::WSASetLastError(WSAENOTCONN);
      return SOCKET_ERROR;
    });
    ScopedWinsockFunction countClose(IdWinsock::closesocket, [](SOCKET socket) -> int {
      InjectedClose::closed.push_back(socket);
      // Closes the real socket too, so that the recording does not leak it.
      return ::closesocket(socket);
    });
    EXPECT_NO_THROW(Stack().Disconnect(handle));
  }
  EXPECT_EQ(InjectedClose::shutdownHow, SD_SEND);
  // Exactly one close is expected, although the shutdown before it failed.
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
        // Forwards the call so that the result is a real socket, whose type can be read back at
        // the end.
        return ::WSASocketA(family, type, protocol, info, group, flags);
      });
  const auto options = Stack().Options();
  OwnedSocket plain(Stack().CreateSocket(options.sockStream, options.ipprotoTcp, Id_IPv4, false));
  // A socket that is not overlapped must be made without this entry, so the count stays at zero
  // until the second creation.
  EXPECT_EQ(InjectedSocketCreation::calls, 0);
  OwnedSocket overlapped(
      Stack().CreateSocket(options.sockStream, options.ipprotoTcp, Id_IPv4, true));
  EXPECT_EQ(InjectedSocketCreation::calls, 1);
  EXPECT_EQ(InjectedSocketCreation::flags, static_cast<DWORD>(WSA_FLAG_OVERLAPPED));
  EXPECT_EQ(Stack().ReadSocketOption(overlapped, options.solSocket, options.soType),
            options.sockStream);
}

}  // namespace
