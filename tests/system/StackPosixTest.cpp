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
#include "IdStackPosix.h"
#include "LoopbackPeers.h"
#include "Rtl/RtlException.h"
#include "ScopedSocketFunction.h"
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
  for (int value = 1; value < 200; ++value) produced.push_back(SocketErrorFromErrno(value));
  for (int code = 10004; code <= 10066; ++code) {
    if (SocketErrorText(code).empty()) continue;
    EXPECT_NE(std::find(produced.begin(), produced.end(), code), produced.end()) << code;
  }
}

struct AddressInfoCase {
  int eai;
  int socketError;
  const char* name;
  std::string message;
};

const std::vector<AddressInfoCase>& AddressInfoCases() {
  static const std::vector<AddressInfoCase> cases = {
      {EAI_NONAME, 11001, "EAI_NONAME", "Socket Error # 11001\r\nHost not found."},
      {EAI_AGAIN, 11002, "EAI_AGAIN", "Socket Error # 11002\r\n"},
      {EAI_FAIL, 11003, "EAI_FAIL", "Socket Error # 11003\r\n"},
      {EAI_NODATA, 11004, "EAI_NODATA", "Socket Error # 11004\r\n"},
      {EAI_FAMILY, 10047, "EAI_FAMILY",
       "Socket Error # 10047\r\nAddress family not supported by protocol family."},
      {EAI_MEMORY, 8, "EAI_MEMORY", "Socket Error # 8\r\n"},
      {EAI_SERVICE, 10109, "EAI_SERVICE", "Socket Error # 10109\r\n"},
      {EAI_SOCKTYPE, 10044, "EAI_SOCKTYPE", "Socket Error # 10044\r\nSocket type not supported."},
      {EAI_BADFLAGS, 10022, "EAI_BADFLAGS", "Socket Error # 10022\r\nInvalid argument."},
      {EAI_ADDRFAMILY, 0, "EAI_ADDRFAMILY", "Socket Error # 0\r\n"},
  };
  return cases;
}

TEST(AddressInfoErrors, MapByMeaning) {
  for (const auto& c : AddressInfoCases()) {
    EXPECT_EQ(AddressInfoErrorToSocketError(c.eai), c.socketError) << c.name;
  }
  EXPECT_EQ(AddressInfoErrorToSocketError(0), 0);
  EXPECT_EQ(AddressInfoErrorToSocketError(11001), 11001);
}

// The answers that the injected getaddrinfo gives, and what it was asked.
struct InjectedResolver {
  static inline int result = 0;
  static inline int systemErrno = 0;
  static inline std::vector<sockaddr_storage> answers;
  static inline std::string askedName;
  static inline addrinfo askedHints{};
  static inline bool askedForService = false;
  static inline int freed = 0;

  static void Reset() {
    result = 0;
    systemErrno = 0;
    answers.clear();
    askedName.clear();
    askedHints = addrinfo{};
    askedForService = false;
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
    in6->sin6_addr = in6addr_loopback;
    return storage;
  }

  static int GetAddrInfo(const char* node, const char* service, const addrinfo* hints,
                         addrinfo** list) {
    askedName = node;
    askedForService = service != nullptr;
    askedHints = *hints;
    if (result != 0) {
      errno = systemErrno;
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

  static void FreeAddrInfo(addrinfo* list) {
    ++freed;
    while (list != nullptr) {
      addrinfo* next = list->ai_next;
      delete reinterpret_cast<sockaddr_storage*>(list->ai_addr);
      delete list;
      list = next;
    }
  }
};

class Lookup : public LiveStack {
 protected:
  void SetUp() override {
    LiveStack::SetUp();
    InjectedResolver::Reset();
  }
  ScopedSocketFunction<decltype(SocketFunctions.getaddrinfo)> getaddrinfo_{
      SocketFunctions.getaddrinfo, &InjectedResolver::GetAddrInfo};
  ScopedSocketFunction<decltype(SocketFunctions.freeaddrinfo)> freeaddrinfo_{
      SocketFunctions.freeaddrinfo, &InjectedResolver::FreeAddrInfo};
};

TEST_F(Lookup, OnlyTheFirstAnswerCounts) {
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

TEST_F(Lookup, IPv6AnswerIsWrittenInFull) {
  InjectedResolver::answers = {InjectedResolver::IPv6Loopback()};
  EXPECT_EQ(Stack().LookupHostAddress("six", Id_IPv6), "0:0:0:0:0:0:0:1");
  EXPECT_EQ(InjectedResolver::askedHints.ai_family, AF_INET6);
  EXPECT_EQ(InjectedResolver::freed, 1);
}

TEST_F(Lookup, ListIsFreedWhenTheAnswerIsUnusable) {
  InjectedResolver::answers = {InjectedResolver::IPv6Loopback()};
  EXPECT_THROW(Stack().LookupHostAddress("mixed", Id_IPv4), EIdIPVersionUnsupported);
  EXPECT_EQ(InjectedResolver::freed, 1);
}

TEST_F(Lookup, SuccessWithoutAnyAnswerIsANameWithoutAddress) {
  ExpectSocketError([&] { Stack().LookupHostAddress("empty", Id_IPv4); }, 11004);
  EXPECT_EQ(InjectedResolver::freed, 0) << "there was no list to free";
}

TEST_F(Lookup, UnknownNameIsHostNotFound) {
  InjectedResolver::result = EAI_NONAME;
  ExpectSocketError([&] { Stack().LookupHostAddress("no.such.host", Id_IPv4); }, 11001,
                    "Socket Error # 11001\r\nHost not found.");
  EXPECT_EQ(InjectedResolver::freed, 0);
}

TEST_F(Lookup, EveryResolverFailureBecomesItsSocketError) {
  for (const auto& c : AddressInfoCases()) {
    InjectedResolver::result = c.eai;
    ExpectSocketError([&] { Stack().LookupHostAddress("name", Id_IPv4); }, c.socketError,
                      c.message);
  }
}

TEST_F(Lookup, SystemErrorRaisesEOSErrorWithTheSystemsCode) {
  InjectedResolver::result = EAI_SYSTEM;
  InjectedResolver::systemErrno = EMFILE;
  try {
    Stack().LookupHostAddress("name", Id_IPv4);
    ADD_FAILURE() << "nothing raised";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), EMFILE);
    EXPECT_EQ(e.Message(), "System Error.  Code: 24.\r\nToo many open files");
  }
  InjectedResolver::systemErrno = 0;
  try {
    Stack().LookupHostAddress("name", Id_IPv4);
    ADD_FAILURE() << "nothing raised";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.Message(), "A call to an OS function failed");
  }
}

// Faults that a real peer cannot produce on demand.

TEST_F(PosixStack, FailedSocketCallsRaiseTheMappedCode) {
  {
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
    ExpectSocketError([&] { Stack().Connect(socket, "127.0.0.1", 9, Id_IPv4); }, 10060,
                      "Socket Error # 10060\r\nConnection timed out.");
  }
  {
    ScopedSocketFunction fail(SocketFunctions.connect,
                              [](int, const sockaddr*, socklen_t) -> int {
                                errno = ENOTSOCK;
                                return -1;
                              });
    EXPECT_THROW(Stack().Connect(socket, "127.0.0.1", 9, Id_IPv4), EIdNotASocket);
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
  closes = 0;
  ScopedSocketFunction failShutdown(SocketFunctions.shutdown, [](int, int) -> int {
    errno = ENOTCONN;
    return -1;
  });
  ScopedSocketFunction countClose(SocketFunctions.close, [](int fd) -> int {
    ++closes;
    return ::close(fd);
  });
  const TIdStackSocketHandle handle = NewTcpSocket();
  EXPECT_NO_THROW(Stack().Disconnect(handle));
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(::fcntl(static_cast<int>(handle), F_GETFD), -1) << "the descriptor was closed";
}

TEST_F(PosixStack, PlatformClassesAreTheDefaults) {
  EXPECT_EQ(SharedStackClass, &CreatePlatformStack);
  EXPECT_EQ(SocketListClass, &CreatePlatformSocketList);
  EXPECT_NE(dynamic_cast<TIdStackPosix*>(SharedStack), nullptr);
  EXPECT_NE(dynamic_cast<TIdSocketListPosix*>(NewSocketList().get()), nullptr);
}

TEST_F(PosixStack, OptionsHaveLinuxValues) {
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

  Stack().Bind(listener, "127.0.0.1", 0, Id_IPv4);
  Stack().Listen(listener, 1);
  std::string address;
  std::uint16_t port = 0;
  TIdIPVersion version = Id_IPv4;
  Stack().GetLocalAddress(listener, address, port, version);
  OwnedSocket client(ConnectedSocket(port));
  OwnedSocket accepted(Stack().Accept(listener, address, port, version));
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
  for (int attempt = 0; attempt < 100 && failure == 0; ++attempt) {
    try {
      Stack().Send(socket, bytes.data(), static_cast<int>(bytes.size()));
    } catch (const EIdSocketError& e) {
      failure = e.ErrorCode();
    }
  }
  std::signal(SIGPIPE, previous);
  EXPECT_TRUE(failure == 10054 || failure == 10058) << "failure " << failure;
}

// Starts a real connect without waiting for it, then reports EINTR as a
// blocking connect does when a signal arrives during the wait.
int ConnectInterruptedBySignal(int fd, const sockaddr* address, socklen_t length) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const int result = ::connect(fd, address, length);
  const int error = errno;
  ::fcntl(fd, F_SETFL, flags);
  if (result == 0 || error == EINPROGRESS) {
    errno = EINTR;
    return -1;
  }
  errno = error;
  return -1;
}

TEST_F(PosixStack, ConnectInterruptedBySignalWaitsForTheOutcome) {
  ScopedSocketFunction interrupted(SocketFunctions.connect, &ConnectInterruptedBySignal);
  {
    LoopbackPeer peer(PeerBehaviour::Silent);
    OwnedSocket socket(NewTcpSocket());
    ASSERT_NO_THROW(Stack().Connect(socket, "127.0.0.1", peer.Port(), Id_IPv4));
    std::string address;
    std::uint16_t port = 0;
    TIdIPVersion version = Id_IPv4;
    Stack().GetPeerAddress(socket, address, port, version);
    EXPECT_EQ(port, peer.Port());
  }
  {
    RefusedPort refused;
    OwnedSocket socket(NewTcpSocket());
    ExpectSocketError([&] { Stack().Connect(socket, "127.0.0.1", refused.Port(), Id_IPv4); },
                      10061, "Socket Error # 10061\r\nConnection refused.");
  }
}

// Raises the soft descriptor limit far enough for a descriptor of `wanted`,
// or reports that the hard limit does not allow it.
bool AllowDescriptor(int wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur > static_cast<rlim_t>(wanted)) return true;
  if (limit.rlim_max <= static_cast<rlim_t>(wanted)) return false;
  limit.rlim_cur = static_cast<rlim_t>(wanted) + 1;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST_F(PosixStack, SetsWorkWithDescriptorsAbove1023) {
  constexpr int kHigh = 1500;
  if (!AllowDescriptor(kHigh)) GTEST_SKIP() << "the descriptor limit is below " << kHigh;
  LoopbackPeer quiet(PeerBehaviour::Silent);
  LoopbackPeer greeting(PeerBehaviour::Greeting, 2);
  OwnedSocket low(ConnectedSocket(quiet.Port()));
  OwnedSocket original(ConnectedSocket(greeting.Port()));
  ASSERT_TRUE(greeting.WaitHandled(1, 5s));
  const int highFd = ::fcntl(static_cast<int>(original.Get()), F_DUPFD_CLOEXEC, kHigh);
  ASSERT_GE(highFd, kHigh) << std::strerror(errno);
  OwnedSocket high(static_cast<TIdStackSocketHandle>(highFd));
  original.Reset();

  std::unique_ptr<TIdSocketList> list = NewSocketList();
  list->Add(low);
  list->Add(high);
  std::unique_ptr<TIdSocketList> ready;
  ASSERT_TRUE(list->WaitReadableList(ready, 5000));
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

TEST_F(PosixStack, SelectListsReducesEachGivenSet) {
  LoopbackPeer quiet(PeerBehaviour::Silent);
  LoopbackPeer greeting(PeerBehaviour::Greeting, 1);
  OwnedSocket silentSocket(ConnectedSocket(quiet.Port()));
  OwnedSocket talking(ConnectedSocket(greeting.Port()));
  ASSERT_TRUE(greeting.WaitHandled(1, 5s));

  TIdSocketListPosix readSet, writeSet, errorSet;
  readSet.Add(silentSocket);
  readSet.Add(talking);
  writeSet.Add(silentSocket);
  errorSet.Add(silentSocket);
  ASSERT_TRUE(TIdSocketListPosix::SelectLists(&readSet, &writeSet, &errorSet, 5000));
  ASSERT_EQ(readSet.Count(), 1);
  EXPECT_EQ(readSet.ItemAt(0), talking.Get());
  ASSERT_EQ(writeSet.Count(), 1) << "a connected socket with room to send is writable";
  EXPECT_EQ(writeSet.ItemAt(0), silentSocket.Get());
  EXPECT_EQ(errorSet.Count(), 0);

  TIdSocketListPosix quietSet;
  quietSet.Add(silentSocket);
  EXPECT_FALSE(TIdSocketListPosix::SelectLists(&quietSet, nullptr, nullptr, 0));
  EXPECT_EQ(quietSet.Count(), 0);
  // Nothing to wait on is refused at once, as select refuses it, rather than
  // sleeping (or, without a limit, never returning).
  for (std::int32_t limit : {0, 300, TimeoutInfinite}) {
    try {
      TIdSocketListPosix::SelectLists(nullptr, nullptr, nullptr, limit);
      FAIL() << "waited on nothing, limit " << limit;
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.ErrorCode(), 10022);
    }
    TIdSocketListPosix empty;
    EXPECT_THROW(empty.WaitReadable(limit), EIdSocketError) << "limit " << limit;
  }
  // A handle that cannot be a descriptor is no socket.
  TIdSocketListPosix invalid;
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
  static inline std::vector<int> timeouts;
  static inline int interruptions = 0;
  static int Poll(pollfd* fds, nfds_t count, int timeoutMs) {
    timeouts.push_back(timeoutMs);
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
  LoopbackPeer closing(PeerBehaviour::CloseAtOnce);
  OwnedSocket closed(ConnectedSocket(closing.Port()));
  std::unique_ptr<TIdSocketList> closedList = NewSocketList();
  closedList->Add(closed);
  EXPECT_TRUE(closedList->WaitReadable(TimeoutInfinite));
  EXPECT_EQ(InjectedPoll::timeouts, (std::vector<int>{-1, -1}));
}

TEST_F(PosixStack, FailedWaitRaisesTheMappedCode) {
  ScopedSocketFunction fail(SocketFunctions.poll, [](pollfd*, nfds_t, int) -> int {
    errno = ENOMEM;
    return -1;
  });
  std::unique_ptr<TIdSocketList> list = NewSocketList();
  list->Add(0);
  ExpectSocketError([&] { list->WaitReadable(0); }, 10055,
                    "Socket Error # 10055\r\nNo buffer space available.");
}

}  // namespace
