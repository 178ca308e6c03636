// The POSIX stack's own behaviour: the errno and getaddrinfo mappings, faults
// injected through the OS function table, close-on-exec, MSG_NOSIGNAL, a
// connect interrupted by a signal, and descriptors above 1023.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "IdException.h"
#include "IdSocketFunctionsPosix.h"
#include "IdSocketTypes.h"
#include "IdStackPosix.h"
#include "LoopbackPeers.h"
#include "Rtl/RtlException.h"
#include "ScopedSocketFunction.h"
#include "StackSeam.h"
#include "StackTestSupport.h"

namespace {

using namespace std::chrono_literals;

using PosixStack = LiveStack;

struct ErrnoCase {
  int errnoValue;
  int socketError;
  const char* name;
};

TEST(ErrnoMapping, EveryCodeWithAPosixCounterpart) {
  // On Linux EWOULDBLOCK and EAGAIN are the same number, and so are EOPNOTSUPP and ENOTSUP. Both
  // names are listed so that the mapping also has to hold where they differ.
  const std::vector<ErrnoCase> cases = {
      {EINTR, 10004, "EINTR"},
      {EBADF, 10009, "EBADF"},
      {EACCES, 10013, "EACCES"},
      {EFAULT, 10014, "EFAULT"},
      {EINVAL, 10022, "EINVAL"},
      {EMFILE, 10024, "EMFILE"},
      {EWOULDBLOCK, 10035, "EWOULDBLOCK"},
      {EAGAIN, 10035, "EAGAIN"},
      {EINPROGRESS, 10036, "EINPROGRESS"},
      {EALREADY, 10037, "EALREADY"},
      {ENOTSOCK, 10038, "ENOTSOCK"},
      {EDESTADDRREQ, 10039, "EDESTADDRREQ"},
      {EMSGSIZE, 10040, "EMSGSIZE"},
      {EPROTOTYPE, 10041, "EPROTOTYPE"},
      {ENOPROTOOPT, 10042, "ENOPROTOOPT"},
      {EPROTONOSUPPORT, 10043, "EPROTONOSUPPORT"},
      {ESOCKTNOSUPPORT, 10044, "ESOCKTNOSUPPORT"},
      {EOPNOTSUPP, 10045, "EOPNOTSUPP"},
      {ENOTSUP, 10045, "ENOTSUP"},
      {EPFNOSUPPORT, 10046, "EPFNOSUPPORT"},
      {EAFNOSUPPORT, 10047, "EAFNOSUPPORT"},
      {EADDRINUSE, 10048, "EADDRINUSE"},
      {EADDRNOTAVAIL, 10049, "EADDRNOTAVAIL"},
      {ENETDOWN, 10050, "ENETDOWN"},
      {ENETUNREACH, 10051, "ENETUNREACH"},
      {ENETRESET, 10052, "ENETRESET"},
      {ECONNABORTED, 10053, "ECONNABORTED"},
      {ECONNRESET, 10054, "ECONNRESET"},
      {ENOBUFS, 10055, "ENOBUFS"},
      {EISCONN, 10056, "EISCONN"},
      {ENOTCONN, 10057, "ENOTCONN"},
      {ESHUTDOWN, 10058, "ESHUTDOWN"},
      {ETOOMANYREFS, 10059, "ETOOMANYREFS"},
      {ETIMEDOUT, 10060, "ETIMEDOUT"},
      {ECONNREFUSED, 10061, "ECONNREFUSED"},
      {ELOOP, 10062, "ELOOP"},
      {ENAMETOOLONG, 10063, "ENAMETOOLONG"},
      {EHOSTDOWN, 10064, "EHOSTDOWN"},
      {EHOSTUNREACH, 10065, "EHOSTUNREACH"},
      {ENOTEMPTY, 10066, "ENOTEMPTY"},
      // By meaning: Linux names these events differently from Winsock.
      {EPIPE, 10058, "EPIPE"},
      {ENFILE, 10024, "ENFILE"},
      {ENOMEM, 10055, "ENOMEM"},
      {EPERM, 10013, "EPERM"},
      // Without a counterpart: passed on unchanged.
      {ENOENT, ENOENT, "ENOENT"},
      {EIO, EIO, "EIO"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SocketErrorFromErrno(c.errnoValue), c.socketError) << c.name;
  }
}

TEST(ErrnoMapping, EveryTableCodeWithTextIsReachable) {
  // Each of the 38 codes of the text table is produced by some errno value.
  std::vector<int> produced;
  // Linux errno values lie well below 200. One without a counterpart comes back unchanged, so it
  // stays under 200 and cannot pass for one of the codes from 10004 to 10066.
  for (int value = 1; value < 200; ++value) produced.push_back(SocketErrorFromErrno(value));
  for (int code = 10004; code <= 10066; ++code) {
    // The range has gaps. A number without a text is not a code of the table and needs no errno
    // that leads to it.
    if (SocketErrorText(code).empty()) continue;
    EXPECT_NE(std::find(produced.begin(), produced.end(), code), produced.end()) << code;
  }
}

TEST(AddressInfoErrors, MapByMeaning) {
  // These are the same cases that the lookup tests send through the whole stack. Here the mapping
  // function is called directly.
  for (const auto& c : ResolverFailures()) {
    EXPECT_EQ(AddressInfoErrorToSocketError(c.result), c.socketError) << c.name;
  }
  EXPECT_EQ(AddressInfoErrorToSocketError(0), 0);
  // A value that is already a socket error code passes through unchanged.
  EXPECT_EQ(AddressInfoErrorToSocketError(11001), 11001);
}

// Faults that a real peer cannot produce on demand.

// The socket calls give the failure's code with the result, mapped from the
// errno that the call left; a success gives no code.
TEST(PosixSocketCalls, ReturnTheResultWithTheMappedCode) {
  struct Case {
    int errnoValue;  // 0: the call succeeds and returns 3
    TIdSocketResult expected;
  };
  const Case cases[] = {
      {ECONNRESET, {-1, 10054}},
      {EPIPE, {-1, 10058}},
      {ENOMEM, {-1, 10055}},
      {EAGAIN, {-1, 10035}},
      {200, {-1, 200}},  // no Winsock counterpart: passed on as it is
      {0, {3, 0}},
  };
  // Static because the replacement must convert to a plain function pointer, which a lambda with
  // captures cannot do. The loop sets it before each call.
  static int injectedErrno = 0;
  ScopedSocketFunction recv(SocketFunctions.recv, [](int, void*, std::size_t, int) -> ssize_t {
    if (injectedErrno == 0) return 3;
    errno = injectedErrno;
    return -1;
  });
  for (const Case& c : cases) {
    injectedErrno = c.errnoValue;
    char buffer[4];
    // The invalid handle does no harm, since the replaced recv never looks at its descriptor.
    const TIdSocketResult outcome =
        IdSocketCall::Receive(Id_INVALID_SOCKET, buffer, sizeof buffer, 0);
    EXPECT_EQ(outcome.result, c.expected.result) << "errno " << c.errnoValue;
    EXPECT_EQ(outcome.error, c.expected.error) << "errno " << c.errnoValue;
  }
}

// A resolver failure of the system brings its errno with the result, so the
// raise names it however errno changed in between.
TEST(PosixSocketCalls, AResolverSystemFailureBringsItsErrno) {
  ScopedSocketFunction lookup(SocketFunctions.getaddrinfo,
                              [](const char*, const char*, const addrinfo*, addrinfo**) -> int {
                                errno = EMFILE;
                                return EAI_SYSTEM;
                              });
  addrinfo* list = nullptr;
  const TIdSocketResult outcome = IdSocketCall::GetAddrInfo("x", nullptr, nullptr, &list);
  // Clearing errno here is the point of the test: the 24 in the message below can then only come
  // from the code stored in outcome.
  errno = 0;
  EXPECT_EQ(outcome.result, EAI_SYSTEM);
  EXPECT_EQ(outcome.error, EMFILE);
  try {
    AddressInfoErrorToSocketError(outcome.result, outcome.error);
    ADD_FAILURE() << "no raise";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.Message(), "System Error.  Code: 24.\r\nToo many open files");
  }
}


TEST_F(PosixStack, FailedSocketCallsRaiseTheMappedCode) {
  {
    // Each replacement lives only as long as its block, and the real function is back for the next
    // one. That is why the socket used by the later blocks can be created right after this one.
    ScopedSocketFunction fail(SocketFunctions.socket, [](int, int, int) -> int {
      errno = EMFILE;
      return -1;
    });
    ExpectSocketError([&] { NewTcpSocket(); }, 10024, "Socket Error # 10024\r\nToo many open files.");
  }
  OwnedSocket socket(NewTcpSocket());
  {
    ScopedSocketFunction fail(SocketFunctions.connect,
                              [](int, const sockaddr*, socklen_t) -> int {
                                errno = ETIMEDOUT;
                                return -1;
                              });
    ExpectSocketError([&] { Stack().Connect(socket, TIdIPAddress::Parse("127.0.0.1", Id_IPv4), 9); }, 10060,
                      "Socket Error # 10060\r\nConnection timed out.");
  }
  {
    ScopedSocketFunction fail(SocketFunctions.connect,
                              [](int, const sockaddr*, socklen_t) -> int {
                                errno = ENOTSOCK;
                                return -1;
                              });
    // ENOTSOCK has an exception class of its own, so the type is checked here instead of the code.
    EXPECT_THROW(Stack().Connect(socket, TIdIPAddress::Parse("127.0.0.1", Id_IPv4), 9), EIdNotASocket);
  }
  {
    ScopedSocketFunction fail(SocketFunctions.setsockopt,
                              [](int, int, int, const void*, socklen_t) -> int {
                                errno = ENOPROTOOPT;
                                return -1;
                              });
    const auto options = Stack().Options();
    ExpectSocketError(
        [&] { Stack().WriteSocketOption(socket, options.ipprotoTcp, options.tcpNoDelay, 1); },
        10042, "Socket Error # 10042\r\nBad protocol option.");
  }
  {
    ScopedSocketFunction fail(SocketFunctions.recv,
                              [](int, void*, std::size_t, int) -> ssize_t {
                                errno = ENETRESET;
                                return -1;
                              });
    std::uint8_t byte = 0;
    ExpectSocketError([&] { Stack().Receive(socket, &byte, 1); }, 10052,
                      "Socket Error # 10052\r\nNet dropped connection or reset.");
  }
}

TEST_F(PosixStack, DisconnectIgnoresFailuresAndStillCloses) {
  static int closes = 0;
  // The counter is static for the sake of the captureless lambda and keeps its value between runs
  // in one process, so it has to start from 0 each time.
  closes = 0;
  ScopedSocketFunction failShutdown(SocketFunctions.shutdown, [](int, int) -> int {
    errno = ENOTCONN;
    return -1;
  });
  ScopedSocketFunction countClose(SocketFunctions.close, [](int fd) -> int {
    ++closes;
    // The replacement counts and then really closes, so the check with fcntl below can find the
    // descriptor gone.
    return ::close(fd);
  });
  const TIdStackSocketHandle handle = NewTcpSocket();
  EXPECT_NO_THROW(Stack().Disconnect(handle));
  EXPECT_EQ(closes, 1);
  // F_GETFD fails with -1 only for a number that is not open. This shows that the failed shutdown
  // did not stop the close.
  EXPECT_EQ(::fcntl(static_cast<int>(handle), F_GETFD), -1) << "the descriptor was closed";
}

TEST_F(PosixStack, OptionsHaveLinuxValues) {
  // The numbers are written out instead of using the system's macros, so the test pins the values
  // themselves: on Linux the address families are 2 for IPv4 and 10 for IPv6.
  const auto options = Stack().Options();
  EXPECT_EQ(options.solSocket, 1);
  EXPECT_EQ(options.soReuseAddr, 2);
  EXPECT_EQ(options.soType, 3);
  EXPECT_EQ(options.soBroadcast, 6);
  EXPECT_EQ(options.ipprotoTcp, 6);
  EXPECT_EQ(options.tcpNoDelay, 1);
  EXPECT_EQ(options.sockStream, 1);
  EXPECT_EQ(IPVersionFamily(Id_IPv4), 2);
  EXPECT_EQ(IPVersionFamily(Id_IPv6), 10);
}

TEST_F(PosixStack, SocketsAreCloseOnExec) {
  OwnedSocket listener(NewTcpSocket());
  EXPECT_NE(::fcntl(static_cast<int>(listener.Get()), F_GETFD) & FD_CLOEXEC, 0);

  Stack().Bind(listener, TIdIPAddress::Parse("127.0.0.1", Id_IPv4), 0);
  Stack().Listen(listener, 1);
  TIdIPAddress address;
  std::uint16_t port = 0;
  Stack().GetLocalAddress(listener, address, port);
  OwnedSocket client(ConnectedSocket(port));
  OwnedSocket accepted(Stack().Accept(listener, address, port));
  // On Linux an accepted socket does not inherit close-on-exec from its listener, so Accept has to
  // set it separately and both descriptors are checked.
  EXPECT_NE(::fcntl(static_cast<int>(accepted.Get()), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(PosixStack, SendToAResetPeerNeverRaisesSigpipe) {
  // With the default action a SIGPIPE would end the test program.
  const auto previous = std::signal(SIGPIPE, SIG_DFL);
  LoopbackPeer peer(PeerBehaviour::Reset);
  OwnedSocket socket(ConnectedSocket(peer.Port()));
  ASSERT_TRUE(peer.WaitHandled(1, 5s));
  std::vector<std::uint8_t> bytes(1024, 1);
  int failure = 0;
  // A send may still succeed before the reset is noticed, so it is repeated until the first
  // failure. The limit of 100 attempts keeps the test from running on when none comes.
  for (int attempt = 0; attempt < 100 && failure == 0; ++attempt) {
    try {
      Stack().Send(socket, bytes.data(), static_cast<int>(bytes.size()));
    } catch (const EIdSocketError& e) {
      failure = e.ErrorCode();
    }
  }
  std::signal(SIGPIPE, previous);
  // Both codes are right, depending on the moment: a send that meets the reset gets ECONNRESET
  // (10054), and one after the socket has become unusable gets EPIPE (10058).
  EXPECT_TRUE(failure == 10054 || failure == 10058) << "failure " << failure;
}

// Starts a real connect without waiting for it, then reports EINTR as a
// blocking connect does when a signal arrives during the wait.
int ConnectInterruptedBySignal(int fd, const sockaddr* address, socklen_t length) {
  // The original flags are kept because the socket must be blocking again when the stack goes on
  // with it. The connect itself continues in the system.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const int result = ::connect(fd, address, length);
  // Saved before the next fcntl, which could overwrite errno.
  const int error = errno;
  ::fcntl(fd, F_SETFL, flags);
  // A connect on loopback may finish at once. It is reported as interrupted too, so the stack has
  // to find the outcome itself in either case.
  if (result == 0 || error == EINPROGRESS) {
    errno = EINTR;
    return -1;
  }
  // A failure that came immediately is passed on with its own errno, as the real call would do.
  errno = error;
  return -1;
}

TEST_F(PosixStack, ConnectInterruptedBySignalWaitsForTheOutcome) {
  ScopedSocketFunction interrupted(SocketFunctions.connect, &ConnectInterruptedBySignal);
  {
    LoopbackPeer peer(PeerBehaviour::Silent);
    OwnedSocket socket(NewTcpSocket());
    ASSERT_NO_THROW(Stack().Connect(socket, TIdIPAddress::Parse("127.0.0.1", Id_IPv4), peer.Port()));
    TIdIPAddress address;
    std::uint16_t port = 0;
    // This succeeds only on a connected socket, so it proves that Connect did not return before
    // the connection was made.
    Stack().GetPeerAddress(socket, address, port);
    EXPECT_EQ(port, peer.Port());
  }
  {
    RefusedPort refused;
    OwnedSocket socket(NewTcpSocket());
    // The interruption itself would map to 10004. The expected 10061 shows that the final outcome
    // is raised and not the signal.
    ExpectSocketError([&] { Stack().Connect(socket, TIdIPAddress::Parse("127.0.0.1", Id_IPv4), refused.Port()); },
                      10061, "Socket Error # 10061\r\nConnection refused.");
  }
}

// Raises the soft descriptor limit far enough for a descriptor of `wanted`,
// or reports that the hard limit does not allow it.
bool AllowDescriptor(int wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // The limit is one more than the highest number allowed, so equality is not enough: descriptor
  // 1500 needs a limit of at least 1501.
  if (limit.rlim_cur > static_cast<rlim_t>(wanted)) return true;
  if (limit.rlim_max <= static_cast<rlim_t>(wanted)) return false;
  limit.rlim_cur = static_cast<rlim_t>(wanted) + 1;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST_F(PosixStack, SetsWorkWithDescriptorsAbove1023) {
  // An fd_set holds descriptors up to 1023 only, so 1500 lies well outside what a wait based on
  // select could take.
  constexpr int kHigh = 1500;
  if (!AllowDescriptor(kHigh)) GTEST_SKIP() << "the descriptor limit is below " << kHigh;
  LoopbackPeer quiet(PeerBehaviour::Silent);
  LoopbackPeer greeting(PeerBehaviour::Greeting, 2);
  OwnedSocket low(ConnectedSocket(quiet.Port()));
  OwnedSocket original(ConnectedSocket(greeting.Port()));
  ASSERT_TRUE(greeting.WaitHandled(1, 5s));
  // The copy gets the lowest free number from 1500 upwards and shares the connection with the
  // original. No other descriptors have to be opened to get that high.
  const int highFd = ::fcntl(static_cast<int>(original.Get()), F_DUPFD_CLOEXEC, kHigh);
  ASSERT_GE(highFd, kHigh) << std::strerror(errno);
  OwnedSocket high(static_cast<TIdStackSocketHandle>(highFd));
  // Closing the original leaves the connection open, since the high descriptor still refers to it.
  original.Reset();

  std::unique_ptr<TIdSocketList> list = NewSocketList();
  list->Add(low);
  list->Add(high);
  std::unique_ptr<TIdSocketList> ready;
  ASSERT_TRUE(list->WaitReadableList(ready, 5000));
  // Only the socket with data may be in the result. The low one was waited on as well but belongs
  // to the silent peer.
  ASSERT_EQ(ready->Count(), 1);
  EXPECT_EQ(ready->ItemAt(0), high.Get());
  // The quiet descriptor still reads as not ready, and its neighbours in
  // memory are untouched.
  std::unique_ptr<TIdSocketList> quietList = NewSocketList();
  quietList->Add(low);
  EXPECT_FALSE(quietList->WaitReadable(0));
  std::uint8_t bytes[2] = {};
  EXPECT_EQ(Stack().Receive(high, bytes, 2), 2);
}

// Beyond the waits of every platform (SocketList.SelectListsReducesEachGivenSet).
TEST_F(PosixStack, WaitOnNothingOrOnANonSocketIsRefused) {
  // Nothing to wait on is refused at once, as select refuses it, rather than
  // sleeping (or, without a limit, never returning).
  for (std::int32_t limit : {0, 300, TimeoutInfinite}) {
    try {
      // Three null sets are the plainest form of waiting on nothing. An empty list has to be
      // refused in the same way, which is tried below for each limit.
      TIdSocketListBSD::SelectLists(nullptr, nullptr, nullptr, limit);
      FAIL() << "waited on nothing, limit " << limit;
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.ErrorCode(), 10022);
    }
    TIdSocketListBSD empty;
    EXPECT_THROW(empty.WaitReadable(limit), EIdSocketError) << "limit " << limit;
  }
  // A handle that cannot be a descriptor is no socket.
  TIdSocketListBSD invalid;
  invalid.Add(Id_INVALID_SOCKET);
  try {
    invalid.WaitReadable(0);
    FAIL() << "waited on the invalid handle";
  } catch (const EIdNotASocket& e) {
    EXPECT_EQ(e.ErrorCode(), 10038);
  }
}

// What the injected poll was asked, to check the retry after a signal.
struct InjectedPoll {
  // The members are static because the function table takes a plain function, which has no object
  // to keep its state in. A test has to set them before it waits.
  static inline std::vector<int> timeouts;
  static inline int interruptions = 0;
  static int Poll(pollfd* fds, nfds_t count, int timeoutMs) {
    timeouts.push_back(timeoutMs);
    // Each interruption first lets 50 ms pass, so that the remaining time becomes measurably
    // shorter. errno is set after the sleep, which could change it. When none are left, the real
    // poll answers.
    if (interruptions > 0) {
      --interruptions;
      ::usleep(50 * 1000);
      errno = EINTR;
      return -1;
    }
    return ::poll(fds, count, timeoutMs);
  }
};

TEST_F(PosixStack, WaitRetriesAfterASignalWithTheRemainingTime) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  OwnedSocket socket(ConnectedSocket(peer.Port()));
  InjectedPoll::timeouts.clear();
  // Two interruptions mean three calls. The first asks for 1000 ms, the second for about 950 and
  // the third for about 900 at most. A retry that started again with the full limit would show
  // 1000 each time.
  InjectedPoll::interruptions = 2;
  ScopedSocketFunction poll(SocketFunctions.poll, &InjectedPoll::Poll);
  std::unique_ptr<TIdSocketList> list = NewSocketList();
  list->Add(socket);
  EXPECT_FALSE(list->WaitReadable(1000));
  ASSERT_EQ(InjectedPoll::timeouts.size(), 3u);
  EXPECT_EQ(InjectedPoll::timeouts[0], 1000);
  EXPECT_LT(InjectedPoll::timeouts[1], 1000);
  EXPECT_LT(InjectedPoll::timeouts[2], InjectedPoll::timeouts[1]);
  EXPECT_GE(InjectedPoll::timeouts[2], 0);

  // Without a limit the retry stays without a limit.
  InjectedPoll::timeouts.clear();
  InjectedPoll::interruptions = 1;
  // The closed connection reads as ready, and this is what ends a wait without a limit once the
  // single interruption is over.
  LoopbackPeer closing(PeerBehaviour::CloseAtOnce);
  OwnedSocket closed(ConnectedSocket(closing.Port()));
  std::unique_ptr<TIdSocketList> closedList = NewSocketList();
  closedList->Add(closed);
  EXPECT_TRUE(closedList->WaitReadable(TimeoutInfinite));
  // The infinite limit reaches poll as -1, in the interrupted call and again in the retry. No
  // elapsed time may be taken off it.
  EXPECT_EQ(InjectedPoll::timeouts, (std::vector<int>{-1, -1}));
}

TEST_F(PosixStack, FailedWaitRaisesTheMappedCode) {
  ScopedSocketFunction fail(SocketFunctions.poll, [](pollfd*, nfds_t, int) -> int {
    errno = ENOMEM;
    return -1;
  });
  std::unique_ptr<TIdSocketList> list = NewSocketList();
  // Any number that can be a descriptor will do, because the replaced poll fails without looking
  // at it. The invalid handle would be refused as no socket instead.
  list->Add(0);
  ExpectSocketError([&] { list->WaitReadable(0); }, 10055,
                    "Socket Error # 10055\r\nNo buffer space available.");
}

}  // namespace
