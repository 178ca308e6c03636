// Faults that a real peer cannot produce on demand, injected through the
// POSIX socket function table.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <iterator>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "IdException.h"
#include "IdIOHandlerStack.h"
#include "IdSocketFunctionsPosix.h"
#include "IdStack.h"
#include "IdTCPClient.h"
#include "LoopbackPeers.h"
#include "ScopedSocketFunction.h"

namespace {

// Replacements are plain functions, so what they need lives here.
struct Recorded {
  static inline std::atomic<int> connects{0};
  static inline std::atomic<int> lookups{0};
  static inline std::atomic<int> addressReads{0};
  static inline std::thread::id connectThread;
  static inline decltype(TIdSocketFunctions::connect) realConnect = nullptr;
  static inline decltype(TIdSocketFunctions::getaddrinfo) realGetAddrInfo = nullptr;
  static inline decltype(TIdSocketFunctions::getsockname) realGetSockName = nullptr;
  static inline decltype(TIdSocketFunctions::getpeername) realGetPeerName = nullptr;
  static inline decltype(TIdSocketFunctions::getsockopt) realGetSockOpt = nullptr;
  static inline std::promise<void>* connectEntered = nullptr;
  static inline std::shared_future<void> releaseConnect;

  static void Reset() {
    connects = 0;
    lookups = 0;
    addressReads = 0;
    connectThread = {};
  }
};

class HandlerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorded::Reset();
    handler_ = TIdIOHandlerStack::Create();
    handler_->OnStatus = [this](TComponent*, TIdStatus, const std::string& text) {
      statuses_.push_back(text);
    };
    handler_->ConnectTimeout = 2000;
  }

  void Target(const std::string& host, std::uint16_t port) {
    handler_->SetHost(host);
    handler_->SetPort(port);
  }

  std::unique_ptr<TIdIOHandlerStack> handler_;
  std::vector<std::string> statuses_;
};

TEST_F(HandlerFaults, OtherReceiveFailurePropagatesAndLeavesTheHandlerOpen) {
  LoopbackPeer peer(PeerBehaviour::Greeting, 10);
  Target("127.0.0.1", peer.Port());
  handler_->Open();
  ASSERT_TRUE(peer.WaitHandled(1, std::chrono::seconds(5)));
  ScopedSocketFunction failingRecv(SocketFunctions.recv, [](int, void*, std::size_t, int) -> ssize_t {
    errno = ENOBUFS;
    return -1;
  });
  try {
    handler_->IsConnected();
    FAIL() << "the receive failure was swallowed";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), 10055);
    EXPECT_EQ(e.Message(), "Socket Error # 10055\r\nNo buffer space available.");
  }
  EXPECT_TRUE(handler_->IsOpen());
  EXPECT_TRUE(handler_->HasSocket());
  EXPECT_FALSE(handler_->PeerClosed);
}

TEST_F(HandlerFaults, AShutDownSocketOnReceiveEndsTheConnectionQuietly) {
  LoopbackPeer peer(PeerBehaviour::Greeting, 10);
  Target("127.0.0.1", peer.Port());
  handler_->Open();
  ASSERT_TRUE(peer.WaitHandled(1, std::chrono::seconds(5)));
  ScopedSocketFunction failingRecv(SocketFunctions.recv, [](int, void*, std::size_t, int) -> ssize_t {
    errno = EPIPE;
    return -1;
  });
  EXPECT_FALSE(handler_->IsConnected());
  EXPECT_FALSE(handler_->IsOpen());
  EXPECT_TRUE(statuses_.empty() || statuses_.back() != "Disconnected.");
}

// What the receive of a connected check meets, injected: an end of stream
// (recvErrno 0) or a failure, with part of a greeting already buffered by an
// earlier check or with nothing buffered. Only the receive is replaced; the
// wait before it sees the greeting's real bytes.
struct ReceiveEndCase {
  const char* name;
  bool bytesBuffered;
  int recvErrno;
  TIdOnDisconnect onDisconnect;
  const char* raised;  // the class raised; empty when nothing is
  int raisedCode;      // an EIdSocketError's code
  bool handlerClosed;  // closed, with PeerClosed set; else open and clear
  std::size_t disconnectedStatuses;
};

const ReceiveEndCase kReceiveEndCases[] = {
    // A close behind buffered bytes: the handler closes, with its status,
    // and the bytes still count as a connection, even when told to raise.
    {"EndOfStreamBehindBytes", true, 0, TIdOnDisconnect::Return, "", 0, true, 1},
    {"EndOfStreamBehindBytesRaising", true, 0, TIdOnDisconnect::Raise, "", 0, true, 1},
    {"EndOfStreamRaising", false, 0, TIdOnDisconnect::Raise, "EIdConnClosedGracefully", 0, true, 1},
    // The peer went away: the socket is gone before the status could come.
    {"ResetBehindBytes", true, ECONNRESET, TIdOnDisconnect::Return, "", 0, true, 0},
    {"ResetBehindBytesRaising", true, ECONNRESET, TIdOnDisconnect::Raise, "", 0, true, 0},
    {"ResetRaising", false, ECONNRESET, TIdOnDisconnect::Raise, "EIdSocketError", 10054, true, 0},
    {"AbortRaising", false, ECONNABORTED, TIdOnDisconnect::Raise, "EIdSocketError", 10053, true, 0},
    {"ShutDownRaising", false, ESHUTDOWN, TIdOnDisconnect::Raise, "EIdSocketError", 10058, true, 0},
    // Any other failure raises whatever is buffered and whatever was asked.
    {"OtherFailureBehindBytes", true, ENOBUFS, TIdOnDisconnect::Return, "EIdSocketError", 10055, false, 0},
};

struct InjectedReceive {
  static inline int recvErrno = 0;
  static ssize_t Receive(int, void*, std::size_t, int) {
    if (recvErrno == 0) return 0;
    errno = recvErrno;
    return -1;
  }
};

class ReceiveEnds : public HandlerFaults, public ::testing::WithParamInterface<ReceiveEndCase> {};

TEST_P(ReceiveEnds, TheCheckEndsAsTheReceiveSays) {
  const ReceiveEndCase& c = GetParam();
  LoopbackPeer peer(PeerBehaviour::Greeting, 40000);
  Target("127.0.0.1", peer.Port());
  handler_->Open();
  ASSERT_TRUE(peer.WaitHandled(1, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::size_t buffered = 0;
  if (c.bytesBuffered) {
    ASSERT_TRUE(handler_->IsConnected());
    buffered = handler_->PendingInput()->Size();
    ASSERT_EQ(buffered, 32768u);
  }
  statuses_.clear();

  std::string raised;
  int raisedCode = 0;
  int count = -1;
  {
    InjectedReceive::recvErrno = c.recvErrno;
    ScopedSocketFunction injected(SocketFunctions.recv, &InjectedReceive::Receive);
    try {
      count = handler_->FillInputBuffer(c.onDisconnect, 0, TIdOnReadTimeout::Return);
    } catch (const EIdSocketError& e) {
      raised = e.ClassName();
      raisedCode = e.ErrorCode();
    } catch (const Exception& e) {
      raised = e.ClassName();
    }
  }
  EXPECT_EQ(raised, c.raised);
  EXPECT_EQ(raisedCode, c.raisedCode);
  if (raised.empty()) {
    EXPECT_EQ(count, 0);
  }
  EXPECT_EQ(handler_->PendingInput()->Size(), buffered);
  EXPECT_EQ(handler_->PeerClosed, c.handlerClosed);
  EXPECT_EQ(handler_->IsOpen(), !c.handlerClosed);
  EXPECT_EQ(handler_->HasSocket(), !c.handlerClosed);
  EXPECT_EQ(std::count(statuses_.begin(), statuses_.end(), "Disconnected."),
            static_cast<std::ptrdiff_t>(c.disconnectedStatuses));
  // With the real receive back: buffered bytes keep the answer yes.
  EXPECT_EQ(handler_->IsConnected(), c.bytesBuffered);
}

INSTANTIATE_TEST_SUITE_P(ConnectedCheck, ReceiveEnds, ::testing::ValuesIn(kReceiveEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Disconnect runs the connected check again before it closes (IdIOHandler.h
// says why). A close or reset that comes after the probe's own check is seen
// there: the handler closes itself, and Disconnect has nothing left to close.
struct LateEndCase {
  const char* name;
  bool injected;  // else the real receive reads more of the greeting
  int recvErrno;
  std::vector<std::string> events;
};

TEST(DisconnectsOwnCheck, SeesWhatThePeerDidAfterTheProbesCheck) {
  const LateEndCase cases[] = {
      {"more bytes", false, 0, {"Disconnecting.", "OnDisconnected", "Disconnected."}},
      {"end of stream", true, 0, {"Disconnected."}},
      {"reset", true, ECONNRESET, {}},
  };
  for (const LateEndCase& c : cases) {
    LoopbackPeer peer(PeerBehaviour::Greeting, 40000);
    auto client = TIdTCPClient::Create();
    client->SetHost("127.0.0.1");
    client->SetPort(peer.Port());
    client->SetConnectTimeout(2000);
    std::vector<std::string> events;
    client->OnStatus = [&events](TComponent*, TIdStatus, const std::string& text) { events.push_back(text); };
    client->OnDisconnected = [&events](TComponent*) { events.push_back("OnDisconnected"); };
    client->Connect();
    ASSERT_TRUE(peer.WaitHandled(1, std::chrono::seconds(5))) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(client->IsConnected()) << c.name;
    events.clear();
    InjectedReceive::recvErrno = c.recvErrno;
    std::optional<ScopedSocketFunction<decltype(SocketFunctions.recv)>> injected;
    if (c.injected) injected.emplace(SocketFunctions.recv, &InjectedReceive::Receive);
    client->Disconnect();
    injected.reset();
    EXPECT_EQ(events, c.events) << c.name;
    EXPECT_FALSE(client->IOHandler()->IsOpen()) << c.name;
    EXPECT_FALSE(client->IsConnected()) << c.name;
  }
}

TEST_F(HandlerFaults, ZeroLimitConnectsOnTheCallingThread) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  Recorded::realConnect = SocketFunctions.connect;
  ScopedSocketFunction recordingConnect(SocketFunctions.connect,
                                        [](int fd, const sockaddr* address, socklen_t length) {
                                          Recorded::connectThread = std::this_thread::get_id();
                                          ++Recorded::connects;
                                          return Recorded::realConnect(fd, address, length);
                                        });
  Target("127.0.0.1", peer.Port());
  handler_->ConnectTimeout = 0;
  handler_->Open();
  EXPECT_EQ(Recorded::connects, 1);
  EXPECT_EQ(Recorded::connectThread, std::this_thread::get_id());

  // A limit connects on the calling thread too: without blocking, waited
  // for in slices.
  handler_->Close();
  handler_->ConnectTimeout = 2000;
  handler_->Open();
  EXPECT_EQ(Recorded::connects, 2);
  EXPECT_EQ(Recorded::connectThread, std::this_thread::get_id());
}

// The threads of this process, counted where the connect's own OS calls
// run: a thread started per probe would be there at that moment.
std::size_t ThreadCount() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

struct ThreadsSeen {
  static inline std::atomic<int> calls{0};
  static inline std::atomic<int> elsewhere{0};
  static inline std::atomic<std::size_t> most{0};
  static inline std::thread::id prober;
  static inline decltype(TIdSocketFunctions::connect) realConnect = nullptr;
  static inline decltype(TIdSocketFunctions::poll) realPoll = nullptr;

  static void Look() {
    ++calls;
    if (std::this_thread::get_id() != prober) ++elsewhere;
    const std::size_t now = ThreadCount();
    if (now > most) most = now;
  }
};

TEST(NoThreadPerProbe, AHundredProbesStartNoThreadAndConnectOnTheCallingThread) {
  RefusedPort refused;
  LoopbackPeer peer(PeerBehaviour::Silent);
  ThreadsSeen::prober = std::this_thread::get_id();
  ThreadsSeen::realConnect = SocketFunctions.connect;
  ThreadsSeen::realPoll = SocketFunctions.poll;
  ScopedSocketFunction lookingConnect(SocketFunctions.connect, [](int fd, const sockaddr* address, socklen_t length) {
    ThreadsSeen::Look();
    return ThreadsSeen::realConnect(fd, address, length);
  });
  ScopedSocketFunction lookingPoll(SocketFunctions.poll, [](pollfd* fds, nfds_t count, int timeoutMs) {
    ThreadsSeen::Look();
    return ThreadsSeen::realPoll(fds, count, timeoutMs);
  });
  const std::size_t before = ThreadCount();
  auto client = TIdTCPClient::Create();
  client->SetHost("127.0.0.1");
  int replies = 0;
  int refusals = 0;
  for (int probe = 0; probe < 100; ++probe) {
    // As the tool probes: a limit of 2000 ms every time.
    client->SetPort(probe % 2 == 0 ? refused.Port() : peer.Port());
    client->SetConnectTimeout(2000);
    try {
      client->Connect();
      if (client->IsConnected()) ++replies;
      client->Disconnect();
    } catch (const EIdSocketError& e) {
      if (e.ErrorCode() == 10061) ++refusals;
    }
  }
  EXPECT_EQ(replies, 50);
  EXPECT_EQ(refusals, 50);
  EXPECT_GE(ThreadsSeen::calls, 100);
  EXPECT_EQ(ThreadsSeen::elsewhere, 0) << "an OS call of the connect ran on another thread";
  EXPECT_EQ(ThreadsSeen::most.load(), before) << "a thread existed during a connect that was not there before";
  EXPECT_EQ(ThreadCount(), before);
}

// A failed connect is never a connection, whatever its message says: a
// failure with an empty message still raises, and only the codes of a
// socket that is gone (10009, 10038) count as done.
TEST_F(HandlerFaults, AFailureWithAnEmptyMessageIsNeverAConnection) {
  struct EmptyFailureCase {
    const char* name;
    int (*connect)(int, const sockaddr*, socklen_t);
    const char* raisedClass;
    int code;
  };
  const std::vector<EmptyFailureCase> cases = {
      {"socket error with an empty text",
       [](int, const sockaddr*, socklen_t) -> int { throw EIdSocketError(10061, ""); },
       "EIdSocketError", 10061},
      {"library failure with an empty message",
       [](int, const sockaddr*, socklen_t) -> int { throw EIdException(""); },
       "EIdConnectException", 0},
      {"standard failure with an empty text",
       [](int, const sockaddr*, socklen_t) -> int { throw std::runtime_error(""); },
       "EIdConnectException", 0},
  };
  RefusedPort refused;
  for (const auto& c : cases) {
    ScopedSocketFunction failing(SocketFunctions.connect, c.connect);
    for (std::int32_t limit : {2000, TimeoutInfinite}) {
      Target("127.0.0.1", refused.Port());
      handler_->ConnectTimeout = limit;
      try {
        handler_->Open();
        ADD_FAILURE() << c.name << ", limit " << limit << ": counted as connected";
      } catch (const EIdSocketError& e) {
        EXPECT_STREQ(e.ClassName(), c.raisedClass) << c.name;
        EXPECT_EQ(e.ErrorCode(), c.code) << c.name;
        EXPECT_EQ(e.Message(), "") << c.name;
      } catch (const Exception& e) {
        EXPECT_STREQ(e.ClassName(), c.raisedClass) << c.name;
        EXPECT_EQ(e.Message(), "") << c.name;
      }
      handler_->Close();
    }
  }

  // A failure outside the std::exception family is nobody's to describe: it
  // travels on unchanged, and the connect does not count as done either.
  ScopedSocketFunction foreign(SocketFunctions.connect, [](int, const sockaddr*, socklen_t) -> int {
    throw 42;
  });
  Target("127.0.0.1", refused.Port());
  EXPECT_THROW(handler_->Open(), int);
}

struct ResetAfterHandshake {
  static inline decltype(TIdSocketFunctions::poll) realPoll = nullptr;
  static inline decltype(TIdSocketFunctions::getsockopt) realGetSockOpt = nullptr;
};

// The peer resets between the handshake and the wait that sees its end:
// the wait finds ECONNRESET pending (and takes it from the socket). The
// connect succeeded all the same, and the connected check reports the reset
// as after a blocking connect: not connected, no status, the peer closed.
TEST_F(HandlerFaults, AResetRightAfterTheHandshakeIsTheConnectedChecksToReport) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  ResetAfterHandshake::realPoll = SocketFunctions.poll;
  ResetAfterHandshake::realGetSockOpt = SocketFunctions.getsockopt;
  // The socket as the reset leaves it: the wait for the connect's end sees
  // an error, the readability check an end of stream.
  ScopedSocketFunction erroredPoll(SocketFunctions.poll, [](pollfd* fds, nfds_t count, int timeoutMs) {
    const int ready = ResetAfterHandshake::realPoll(fds, count, timeoutMs);
    if (ready > 0 && (fds[0].events & POLLOUT) != 0) fds[0].revents |= POLLERR;
    if ((fds[0].events & POLLIN) != 0) {
      fds[0].revents |= POLLIN | POLLHUP;
      return 1;
    }
    return ready;
  });
  ScopedSocketFunction resetPending(
      SocketFunctions.getsockopt, [](int fd, int level, int name, void* value, socklen_t* length) {
        if (level == SOL_SOCKET && name == SO_ERROR) {
          *static_cast<int*>(value) = ECONNRESET;
          return 0;
        }
        return ResetAfterHandshake::realGetSockOpt(fd, level, name, value, length);
      });
  Target("127.0.0.1", peer.Port());
  handler_->ConnectTimeout = 2000;
  ASSERT_NO_THROW(handler_->Open());
  statuses_.clear();
  EXPECT_FALSE(handler_->IsConnected());
  EXPECT_TRUE(handler_->PeerClosed);
  EXPECT_TRUE(statuses_.empty());
}

// The waiting and the time-out, without a worker: the wait ends at the
// limit, in slices of at most 125 ms on the calling thread, and the socket
// is released.
TEST_F(HandlerFaults, AConnectThatNeverEndsTimesOutAtTheLimitAndReleasesTheSocket) {
  // The attempt goes on for ever: every wait for its end finds it going on.
  ScopedSocketFunction pending(SocketFunctions.connect, [](int, const sockaddr*, socklen_t) {
    errno = EINPROGRESS;
    return -1;
  });
  ScopedSocketFunction nothingYet(SocketFunctions.poll, [](pollfd*, nfds_t, int timeoutMs) {
    ++Recorded::connects;
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return 0;
  });
  RefusedPort refused;
  Target("127.0.0.1", refused.Port());
  handler_->ConnectTimeout = 300;
  const auto started = std::chrono::steady_clock::now();
  try {
    handler_->Open();
    FAIL() << "connected";
  } catch (const EIdConnectTimeout& e) {
    EXPECT_EQ(e.Message(), "Connect timed out.");
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  // Slices of 125, 125 and 50 ms.
  EXPECT_EQ(Recorded::connects, 3);
  EXPECT_FALSE(handler_->HasSocket());
  EXPECT_FALSE(handler_->IsOpen());
}

TEST_F(HandlerFaults, LocalhostAndAddressTextsNeverAskTheResolver) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  Recorded::realGetAddrInfo = SocketFunctions.getaddrinfo;
  ScopedSocketFunction countingLookup(
      SocketFunctions.getaddrinfo,
      [](const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
        ++Recorded::lookups;
        return Recorded::realGetAddrInfo(node, service, hints, result);
      });
  for (const char* host : {"LOCALHOST", "localhost", "127.0.0.1"}) {
    Target(host, peer.Port());
    handler_->Open();
    EXPECT_EQ(handler_->SocketHandle()->RemoteIP, "127.0.0.1") << host;
    handler_->Close();
  }
  EXPECT_EQ(Recorded::lookups, 0);
  EXPECT_EQ(statuses_, (std::vector<std::string>{
                           "Resolving hostname LOCALHOST.", "Connecting to 127.0.0.1.",
                           "Resolving hostname localhost.", "Connecting to 127.0.0.1.",
                           "Connecting to 127.0.0.1."}));
}

TEST_F(HandlerFaults, ANameIsResolvedOnceBeforeConnecting) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  Recorded::realGetAddrInfo = SocketFunctions.getaddrinfo;
  // Any name answers with loopback, so no real resolver is ever asked.
  ScopedSocketFunction loopbackLookup(
      SocketFunctions.getaddrinfo,
      [](const char*, const char* service, const addrinfo* hints, addrinfo** result) {
        ++Recorded::lookups;
        return Recorded::realGetAddrInfo("127.0.0.1", service, hints, result);
      });
  Target("probe.test", peer.Port());
  handler_->Open();
  EXPECT_EQ(Recorded::lookups, 1);
  EXPECT_EQ(statuses_, (std::vector<std::string>{"Resolving hostname probe.test.",
                                                  "Connecting to 127.0.0.1."}));
  EXPECT_TRUE(handler_->IsConnected());
}

TEST_F(HandlerFaults, WithoutStatusHandlerNoStatusTextIsBuilt) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  handler_->OnStatus = nullptr;
  Target("LOCALHOST", peer.Port());
  EXPECT_NO_THROW(handler_->Open());
  EXPECT_TRUE(statuses_.empty());
}

TEST_F(HandlerFaults, NonSocketFailureOfTheWorkerBecomesConnectException) {
  ScopedSocketFunction throwingConnect(SocketFunctions.connect,
                                       [](int, const sockaddr*, socklen_t) -> int {
                                         throw EConvertError("injected failure");
                                       });
  RefusedPort refused;
  Target("127.0.0.1", refused.Port());
  try {
    handler_->Open();
    FAIL() << "the failure was swallowed";
  } catch (const EIdConnectException& e) {
    EXPECT_EQ(e.Message(), "injected failure");
  }
}

TEST_F(HandlerFaults, SocketGoneUnderTheWorkerCountsAsDone) {
  // errno is per thread, so the replacement sets it inside the failing call.
  static int injectedErrno = 0;
  ScopedSocketFunction goneConnect(SocketFunctions.connect, [](int, const sockaddr*, socklen_t) {
    errno = injectedErrno;
    return -1;
  });
  RefusedPort refused;
  for (int code : {ENOTSOCK, EBADF}) {
    injectedErrno = code;
    Target("127.0.0.1", refused.Port());
    EXPECT_NO_THROW(handler_->Open()) << "errno " << code;
    EXPECT_TRUE(handler_->IsOpen());
    handler_->Close();
  }
  // Any other code is reported.
  injectedErrno = EHOSTUNREACH;
  try {
    handler_->Open();
    FAIL() << "connected";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), 10065);
  }
}

TEST_F(HandlerFaults, OperatingSystemTimeoutKeepsItsOwnCodeAndText) {
  ScopedSocketFunction timedOut(SocketFunctions.connect, [](int, const sockaddr*, socklen_t) {
    errno = ETIMEDOUT;
    return -1;
  });
  RefusedPort refused;
  Target("127.0.0.1", refused.Port());
  try {
    handler_->Open();
    FAIL() << "connected";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), 10060);
    EXPECT_EQ(e.Message(), "Socket Error # 10060\r\nConnection timed out.");
  }
  // A failed connect leaves the socket allocated for the caller to close.
  EXPECT_TRUE(handler_->HasSocket());
}

TEST_F(HandlerFaults, PeerResetBeforeTheAddressRefreshIsLeftToTheConnectedCheck) {
  // A peer that accepts and resets at once can be gone before the connected
  // socket's peer address is read back.
  LoopbackPeer peer(PeerBehaviour::Silent);
  ScopedSocketFunction noPeer(SocketFunctions.getpeername, [](int, sockaddr*, socklen_t*) {
    errno = ENOTCONN;
    return -1;
  });
  Target("127.0.0.1", peer.Port());
  EXPECT_NO_THROW(handler_->Open());
  EXPECT_EQ(handler_->SocketHandle()->RemoteIP, "127.0.0.1");
  EXPECT_EQ(handler_->SocketHandle()->RemotePort, peer.Port());
  handler_->Close();

  // Any other failure of the refresh is the connect's failure.
  ScopedSocketFunction badPeer(SocketFunctions.getpeername, [](int, sockaddr*, socklen_t*) {
    errno = ENOBUFS;
    return -1;
  });
  try {
    handler_->Open();
    FAIL() << "the failure was swallowed";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), 10055);
  }
}

// The client's connect time is the handshake: a slow name lookup and the
// socket set-up stay outside it, and the lookup is timed on its own.
TEST(ConnectDurations, TheConnectTimeCoversTheHandshakeAndTheLookupIsTimedApart) {
  using std::chrono::milliseconds;
  LoopbackPeer peer(PeerBehaviour::Silent);
  Recorded::realConnect = SocketFunctions.connect;
  Recorded::realGetAddrInfo = SocketFunctions.getaddrinfo;
  ScopedSocketFunction slowConnect(SocketFunctions.connect, [](int fd, const sockaddr* address, socklen_t length) {
    std::this_thread::sleep_for(milliseconds(50));
    return Recorded::realConnect(fd, address, length);
  });
  // Every name answers with loopback after 200 ms; no resolver is asked.
  ScopedSocketFunction slowLookup(
      SocketFunctions.getaddrinfo,
      [](const char*, const char* service, const addrinfo* hints, addrinfo** result) {
        std::this_thread::sleep_for(milliseconds(200));
        return Recorded::realGetAddrInfo("127.0.0.1", service, hints, result);
      });
  auto client = TIdTCPClient::Create();
  client->SetHost("probe.test");
  client->SetPort(peer.Port());
  for (std::int32_t limit : {2000, 0}) {
    client->SetConnectTimeout(limit);
    client->Connect();
    ASSERT_TRUE(client->IsConnected()) << "limit " << limit;
    // Loose bounds: a busy machine may add to the 50 ms, but never the 200 ms
    // of the lookup.
    EXPECT_GE(client->ConnectDuration(), milliseconds(50)) << "limit " << limit;
    EXPECT_LT(client->ConnectDuration(), milliseconds(180)) << "limit " << limit;
    ASSERT_TRUE(client->LookupDuration().has_value()) << "limit " << limit;
    EXPECT_GE(*client->LookupDuration(), milliseconds(200)) << "limit " << limit;
    client->Disconnect();
  }

  // An address text is not looked up: no lookup duration.
  client->SetHost("127.0.0.1");
  client->SetConnectTimeout(2000);
  client->Connect();
  EXPECT_FALSE(client->LookupDuration().has_value());
  EXPECT_GE(client->ConnectDuration(), milliseconds(50));
  client->Disconnect();
}

// How the reading of the kernel's connect figures fails (or not), for the
// table below; only TCP_INFO is touched, every other option passes through.
enum class TcpInfoFault { None, CallFails, ShortRecord };

struct TcpInfoCase {
  const char* name;
  TcpInfoFault fault;
  bool told;
};

TEST(TcpConnectInfo, AReadingThatFailsLeavesTheFiguresAbsentAndTheConnectAlone) {
  static TcpInfoFault fault = TcpInfoFault::None;
  Recorded::realGetSockOpt = SocketFunctions.getsockopt;
  ScopedSocketFunction reading(
      SocketFunctions.getsockopt, [](int fd, int level, int name, void* value, socklen_t* length) {
        if (level != IPPROTO_TCP || name != TCP_INFO || fault == TcpInfoFault::None) {
          return Recorded::realGetSockOpt(fd, level, name, value, length);
        }
        if (fault == TcpInfoFault::CallFails) {
          errno = EOPNOTSUPP;
          return -1;
        }
        // An old kernel's record: too short to hold the figures.
        *length = 8;
        return 0;
      });
  const TcpInfoCase cases[] = {
      {"the kernel tells", TcpInfoFault::None, true},
      {"getsockopt fails", TcpInfoFault::CallFails, false},
      {"a record too short", TcpInfoFault::ShortRecord, false},
  };
  LoopbackPeer peer(PeerBehaviour::Silent);
  auto client = TIdTCPClient::Create();
  client->SetHost("127.0.0.1");
  client->SetPort(peer.Port());
  client->SetConnectTimeout(2000);
  for (const TcpInfoCase& c : cases) {
    SCOPED_TRACE(c.name);
    fault = c.fault;
    client->Connect();
    EXPECT_TRUE(client->IsConnected());
    const std::optional<TIdTcpConnectInfo>& info = client->LastConnect().tcpInfo;
    ASSERT_EQ(info.has_value(), c.told);
    if (info) {
      EXPECT_EQ(info->synRetransmits, 0u);
      ASSERT_TRUE(info->roundTrip.has_value()) << "a SYN answered on loopback has a round-trip time";
      EXPECT_LT(*info->roundTrip, client->ConnectDuration() + std::chrono::milliseconds(1));
    }
    client->Disconnect();
  }
  fault = TcpInfoFault::None;
}

TEST_F(HandlerFaults, ATimedOutConnectKeepsTheRetransmissionsButNoRoundTrip) {
  // The kernel's record of a socket whose SYN went out three times and was
  // never answered; the attempt itself never ends.
  ScopedSocketFunction pending(SocketFunctions.connect, [](int, const sockaddr*, socklen_t) {
    errno = EINPROGRESS;
    return -1;
  });
  ScopedSocketFunction nothingYet(SocketFunctions.poll, [](pollfd*, nfds_t, int timeoutMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return 0;
  });
  Recorded::realGetSockOpt = SocketFunctions.getsockopt;
  ScopedSocketFunction reading(
      SocketFunctions.getsockopt, [](int fd, int level, int name, void* value, socklen_t* length) {
        if (level != IPPROTO_TCP || name != TCP_INFO) return Recorded::realGetSockOpt(fd, level, name, value, length);
        tcp_info info{};
        info.tcpi_total_retrans = 2;
        info.tcpi_rtt = 1234;
        std::memcpy(value, &info, std::min<std::size_t>(*length, sizeof info));
        *length = static_cast<socklen_t>(std::min<std::size_t>(*length, sizeof info));
        return 0;
      });
  RefusedPort refused;
  Target("127.0.0.1", refused.Port());
  handler_->ConnectTimeout = 200;
  EXPECT_THROW(handler_->Open(), EIdConnectTimeout);
  const std::optional<TIdTcpConnectInfo>& info = handler_->LastConnect().tcpInfo;
  ASSERT_TRUE(info.has_value()) << "read before the socket was closed";
  EXPECT_EQ(info->synRetransmits, 2u);
  EXPECT_FALSE(info->roundTrip.has_value()) << "no SYN was answered";
}

// The worker's connect succeeds only after the other thread has released the
// socket: the worker must then read no address of the released socket.
TEST(SocketHandleRace, ConnectFinishingAfterCloseReadsNoAddress) {
  TIdStackUse use;
  Recorded::Reset();
  std::promise<void> entered;
  std::promise<void> release;
  Recorded::connectEntered = &entered;
  Recorded::releaseConnect = release.get_future().share();
  Recorded::realGetSockName = SocketFunctions.getsockname;
  Recorded::realGetPeerName = SocketFunctions.getpeername;

  ScopedSocketFunction slowConnect(SocketFunctions.connect, [](int, const sockaddr*, socklen_t) {
    Recorded::connectEntered->set_value();
    Recorded::releaseConnect.wait();
    return 0;
  });
  ScopedSocketFunction countLocal(SocketFunctions.getsockname,
                                  [](int fd, sockaddr* address, socklen_t* length) {
                                    ++Recorded::addressReads;
                                    return Recorded::realGetSockName(fd, address, length);
                                  });
  ScopedSocketFunction countPeer(SocketFunctions.getpeername,
                                 [](int fd, sockaddr* address, socklen_t* length) {
                                   ++Recorded::addressReads;
                                   return Recorded::realGetPeerName(fd, address, length);
                                 });

  TIdSocketHandle handle;
  handle.OpenSocket(SharedStack->Options().sockStream, 0);
  handle.SetRemote("127.0.0.1", 9, Id_IPv4);
  std::thread worker([&handle] { handle.Connect(); });
  entered.get_future().wait();
  handle.CloseSocket();
  release.set_value();
  worker.join();

  EXPECT_FALSE(handle.Allocated());
  EXPECT_EQ(Recorded::addressReads, 0);
  EXPECT_EQ(handle.RemoteIP, "127.0.0.1");
  EXPECT_EQ(handle.RemotePort, 9);
}

}  // namespace
