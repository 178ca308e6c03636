// A fault at every operating-system call of one probe. The probe is the
// tool's: Connect with a 2000 ms limit to a host name, IsConnected, and
// Disconnect when connected, against a peer that greets with a few bytes (so
// that the connected check reads). Each case makes one call of the OS
// function table fail with a code that the call really returns, and checks
// that
//   - the failure arrives where, as what and with the message that the client
//     library prescribes, or does not arrive where the library swallows it;
//   - the client connects again afterwards;
//   - no descriptor and no use of the shared stack is left behind.
// The host name is answered by an injected resolver: no real resolver is
// ever asked.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "IdException.h"
#include "IdSocketFunctionsPosix.h"
#include "IdStack.h"
#include "IdTCPClient.h"
#include "LoopbackPeers.h"
#include "ProcessResources.h"
#include "Rtl/RtlException.h"
#include "ScopedSocketFunction.h"

namespace {

using namespace std::chrono_literals;

enum class Entry {
  Socket,
  SetSockOpt,
  GetSockOpt,
  Bind,
  GetSockName,
  Ioctl,
  Connect,
  GetPeerName,
  Poll,
  Recv,
  Shutdown,
  Close,
  GetAddrInfo,
};
constexpr std::size_t kEntryCount = static_cast<std::size_t>(Entry::GetAddrInfo) + 1;

const char* EntryName(Entry entry) {
  static constexpr const char* kNames[kEntryCount] = {
      "socket",      "setsockopt", "getsockopt", "bind",     "getsockname", "ioctl",
      "connect",     "getpeername", "poll",      "recv",     "shutdown",    "close",
      "getaddrinfo"};
  return kNames[static_cast<std::size_t>(entry)];
}

// Which call fails, and how.
struct FaultPlan {
  Entry entry = Entry::Socket;
  int call = 0;  // 1 for the first call of `entry`; 0 for no fault
  int errnoValue = 0;
  int addressInfoResult = 0;  // what a failing getaddrinfo returns
};

FaultPlan gPlan;
std::array<std::atomic<int>, kEntryCount> gCalls{};
TIdSocketFunctions gOriginal{};

// Counts the call; true when it is the planned failure, with errno set.
bool FailsNow(Entry entry) {
  const int call = ++gCalls[static_cast<std::size_t>(entry)];
  if (gPlan.call == 0 || gPlan.entry != entry || gPlan.call != call) return false;
  errno = gPlan.errnoValue;
  return true;
}

int Socket(int domain, int type, int protocol) {
  return FailsNow(Entry::Socket) ? -1 : gOriginal.socket(domain, type, protocol);
}
int SetSockOpt(int fd, int level, int name, const void* value, socklen_t length) {
  return FailsNow(Entry::SetSockOpt) ? -1 : gOriginal.setsockopt(fd, level, name, value, length);
}
int GetSockOpt(int fd, int level, int name, void* value, socklen_t* length) {
  return FailsNow(Entry::GetSockOpt) ? -1 : gOriginal.getsockopt(fd, level, name, value, length);
}
int Bind(int fd, const sockaddr* address, socklen_t length) {
  return FailsNow(Entry::Bind) ? -1 : gOriginal.bind(fd, address, length);
}
int GetSockName(int fd, sockaddr* address, socklen_t* length) {
  return FailsNow(Entry::GetSockName) ? -1 : gOriginal.getsockname(fd, address, length);
}
// The table's entry takes the request's argument as C's ioctl does; every
// request the library makes passes a pointer.
int Ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return FailsNow(Entry::Ioctl) ? -1 : gOriginal.ioctl(fd, request, argument);
}
int Connect(int fd, const sockaddr* address, socklen_t length) {
  return FailsNow(Entry::Connect) ? -1 : gOriginal.connect(fd, address, length);
}
int GetPeerName(int fd, sockaddr* address, socklen_t* length) {
  return FailsNow(Entry::GetPeerName) ? -1 : gOriginal.getpeername(fd, address, length);
}
int Poll(pollfd* fds, nfds_t count, int timeoutMs) {
  return FailsNow(Entry::Poll) ? -1 : gOriginal.poll(fds, count, timeoutMs);
}
ssize_t Recv(int fd, void* buffer, std::size_t length, int flags) {
  return FailsNow(Entry::Recv) ? -1 : gOriginal.recv(fd, buffer, length, flags);
}
int Shutdown(int fd, int how) {
  return FailsNow(Entry::Shutdown) ? -1 : gOriginal.shutdown(fd, how);
}
// Linux releases the descriptor even when close reports a failure (EINTR,
// EIO), so the failing close closes too.
int Close(int fd) {
  if (!FailsNow(Entry::Close)) return gOriginal.close(fd);
  const int planned = errno;
  gOriginal.close(fd);
  errno = planned;
  return -1;
}
// Every name is 127.0.0.1, read as a numeric address, so that the real
// resolver is never asked.
int GetAddrInfo(const char*, const char* service, const addrinfo* hints, addrinfo** result) {
  if (FailsNow(Entry::GetAddrInfo)) return gPlan.addressInfoResult;
  addrinfo numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  return gOriginal.getaddrinfo("127.0.0.1", service, &numeric, result);
}

// What one probe came to.
struct ProbeOutcome {
  std::string raisedIn;  // "Connect", "IsConnected", "Disconnect"; empty when nothing was raised
  std::string className;
  std::string message;
  int errorCode = 0;       // of an EIdSocketError
  bool connected = false;  // IsConnected's answer, when it gave one

  std::string Describe() const {
    if (raisedIn.empty()) return connected ? "connected, disconnected" : "not connected";
    return className + " in " + raisedIn + " (" + std::to_string(errorCode) + "): " + message;
  }
};

struct FaultCase {
  const char* name;  // the test's name
  const char* what;  // the call that fails
  Entry entry;
  int call;
  int errnoValue;
  int addressInfoResult;
  // Expected: where the failure is raised ("" when it is not), its class,
  // code and message, and IsConnected's answer when nothing was raised.
  const char* raisedIn;
  const char* className;
  int errorCode;
  const char* message;
  bool connected;
  // The library leaves the connection open after this failure.
  bool leftConnected;
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c) { return out << c.name; }

constexpr const char* kNone = "";
constexpr const char* kBindMessage = "Could not bind socket. Address and port are already in use.";
constexpr const char* kNoBuffers = "Socket Error # 10055\r\nNo buffer space available.";

// In the order in which a probe makes the calls. The rows of one entry
// together cover every call of it that a clean probe makes.
const std::vector<FaultCase> kCases = {
    {"socket_1_EMFILE", "socket: the new socket", Entry::Socket, 1, EMFILE, 0,
     "Connect", "EIdSocketError", 10024, "Socket Error # 10024\r\nToo many open files.", false, false},
    {"getaddrinfo_1_EAI_NONAME", "getaddrinfo: the host name", Entry::GetAddrInfo, 1, 0, EAI_NONAME,
     "Connect", "EIdSocketError", 11001, "Socket Error # 11001\r\nHost not found.", false, false},
    {"getaddrinfo_1_EAI_AGAIN", "getaddrinfo: the host name", Entry::GetAddrInfo, 1, 0, EAI_AGAIN,
     "Connect", "EIdSocketError", 11002, "Socket Error # 11002\r\n", false, false},
    {"getaddrinfo_1_EAI_SYSTEM", "getaddrinfo: the host name", Entry::GetAddrInfo, 1, EMFILE,
     EAI_SYSTEM, "Connect", "EOSError", 0, "System Error.  Code: 24.\r\nToo many open files", false,
     false},
    {"ioctl_1_EFAULT", "ioctl: non-blocking for the connect", Entry::Ioctl, 1, EFAULT, 0, "Connect",
     "EIdSocketError", 10014, "Socket Error # 10014\r\nBuffer fault.", false, false},
    {"connect_1_ENETUNREACH", "connect", Entry::Connect, 1, ENETUNREACH, 0, "Connect",
     "EIdSocketError", 10051, "Socket Error # 10051\r\nNetwork is unreachable.", false, false},
    {"poll_1_ENOMEM", "poll: the wait for the connect's end", Entry::Poll, 1, ENOMEM, 0, "Connect",
     "EIdSocketError", 10055, kNoBuffers, false, false},
    // The kernel's figures of the connect only add to the report: without
    // them the probe connects as ever.
    {"getsockopt_1_EOPNOTSUPP", "getsockopt: the kernel's connect figures (TCP_INFO)", Entry::GetSockOpt, 1,
     EOPNOTSUPP, 0, kNone, "", 0, "", true, false},
    {"ioctl_2_EFAULT", "ioctl: blocking again once connected", Entry::Ioctl, 2, EFAULT, 0, "Connect",
     "EIdSocketError", 10014, "Socket Error # 10014\r\nBuffer fault.", false, false},
    {"getsockname_1_ENOBUFS", "getsockname: the connected address", Entry::GetSockName,
     1, ENOBUFS, 0, "Connect", "EIdSocketError", 10055, kNoBuffers, false, false},
    {"getpeername_1_ENOTCONN", "getpeername: the peer is gone again",
     Entry::GetPeerName, 1, ENOTCONN, 0, kNone, "", 0, "", true, false},
    {"getpeername_1_ENOBUFS", "getpeername: the peer address", Entry::GetPeerName, 1,
     ENOBUFS, 0, "Connect", "EIdSocketError", 10055, kNoBuffers, false, false},
    {"poll_2_ENOMEM", "poll: the connected check", Entry::Poll, 2, ENOMEM, 0, "IsConnected",
     "EIdSocketError", 10055, kNoBuffers, false, true},
    {"recv_1_ECONNRESET", "recv: the connected check", Entry::Recv, 1, ECONNRESET, 0, kNone, "", 0, "",
     false, false},
    {"recv_1_ECONNABORTED", "recv: the connected check", Entry::Recv, 1, ECONNABORTED, 0, kNone, "", 0,
     "", false, false},
    {"recv_1_ESHUTDOWN", "recv: the connected check", Entry::Recv, 1, ESHUTDOWN, 0, kNone, "", 0, "",
     false, false},
    {"recv_1_ETIMEDOUT", "recv: the connected check", Entry::Recv, 1, ETIMEDOUT, 0, "IsConnected",
     "EIdSocketError", 10060, "Socket Error # 10060\r\nConnection timed out.", false, true},
    {"poll_3_ENOMEM", "poll: Disconnect's own connected check", Entry::Poll, 3, ENOMEM, 0,
     "Disconnect", "EIdSocketError", 10055, kNoBuffers, true, false},
    {"shutdown_1_ENOTCONN", "shutdown: Disconnect", Entry::Shutdown, 1, ENOTCONN, 0, kNone, "", 0, "",
     true, false},
    {"close_1_EIO", "close: Disconnect", Entry::Close, 1, EIO, 0, kNone, "", 0, "", true, false},
};

// The same probe from a client bound to a local address of its own: the
// calls of the bind, which a client bound to nothing leaves to its connect.
const std::vector<FaultCase> kBoundCases = {
    {"setsockopt_1_ENOBUFS", "setsockopt: SO_REUSEADDR before the bind", Entry::SetSockOpt, 1, ENOBUFS,
     0, "Connect", "EIdSocketError", 10055, kNoBuffers, false, false},
    {"bind_1_EADDRINUSE", "bind: the local address, port 0", Entry::Bind, 1, EADDRINUSE, 0, "Connect",
     "EIdCouldNotBindSocket", 0, kBindMessage, false, false},
    {"getsockname_1_ENOBUFS", "getsockname: the bound address", Entry::GetSockName, 1, ENOBUFS, 0,
     "Connect", "EIdCouldNotBindSocket", 0, kBindMessage, false, false},
    {"getsockname_2_ENOBUFS", "getsockname: the connected address", Entry::GetSockName, 2, ENOBUFS, 0,
     "Connect", "EIdSocketError", 10055, kNoBuffers, false, false},
};

// The same probe from a client tied to the loopback interface (-I lo): the
// one call that ties it, before the connect binds it.
const std::vector<FaultCase> kInterfaceCases = {
    {"setsockopt_1_EPERM", "setsockopt: SO_BINDTODEVICE, the interface", Entry::SetSockOpt, 1, EPERM, 0, "Connect",
     "EIdSocketError", 10013, "Socket Error # 10013\r\nAccess denied.", false, false},
};

// Whether the probing client binds its socket itself, or ties it to an
// interface.
enum class Binding { ByConnect, ToLoopback, ToLoopbackInterface };

constexpr std::uint16_t kGreetingBytes = 5;
constexpr const char* kHostName = "peer.vantick.test";

class FaultAtEveryCall : public ::testing::Test {
 protected:
  void SetUp() override {
    gPlan = FaultPlan{};
    for (auto& count : gCalls) count = 0;
    gOriginal = SocketFunctions;
    descriptorsBefore_ = vantick::testing::OpenDescriptorCount();
    usersBefore_ = SharedStackUsers();
    Install();
  }

  void TearDown() override {
    swaps_.clear();
    EXPECT_EQ(vantick::testing::OpenDescriptorCount(), descriptorsBefore_) << "a descriptor leaked";
    EXPECT_EQ(SharedStackUsers(), usersBefore_) << "a use of the shared stack was not given back";
  }

  // One probe as the tool makes it.
  ProbeOutcome RunProbe(TIdTCPClient& client, LoopbackPeer& peer) {
    ProbeOutcome outcome;
    outcome.raisedIn = "Connect";
    try {
      client.SetConnectTimeout(2000);
      client.Connect();
      ++connects_;
      // The greeting is there before the check, so that the check reads it.
      EXPECT_TRUE(peer.WaitHandled(connects_, 5s));
      outcome.raisedIn = "IsConnected";
      outcome.connected = client.IsConnected();
      if (outcome.connected) {
        outcome.raisedIn = "Disconnect";
        client.Disconnect();
      }
      outcome.raisedIn.clear();
    } catch (const EIdSocketError& failure) {
      outcome.className = failure.ClassName();
      outcome.message = failure.Message();
      outcome.errorCode = failure.ErrorCode();
    } catch (const Exception& failure) {
      outcome.className = failure.ClassName();
      outcome.message = failure.Message();
    }
    return outcome;
  }

  std::unique_ptr<TIdTCPClient> NewClient(std::uint16_t port, Binding binding = Binding::ByConnect) {
    auto client = TIdTCPClient::Create();
    client->SetHost(kHostName);
    client->SetPort(port);
    if (binding == Binding::ToLoopback) client->SetBoundIP("127.0.0.1");
    if (binding == Binding::ToLoopbackInterface) client->SetBoundInterface("lo");
    return client;
  }

  std::array<int, kEntryCount> CallCounts() const {
    std::array<int, kEntryCount> counts{};
    for (std::size_t i = 0; i < kEntryCount; ++i) counts[i] = gCalls[i].load();
    return counts;
  }

 private:
  template <typename Function>
  void Swap(Function& entry, Function replacement) {
    swaps_.push_back(std::make_shared<ScopedSocketFunction<Function>>(entry, replacement));
  }

  void Install() {
    Swap(SocketFunctions.socket, &Socket);
    Swap(SocketFunctions.setsockopt, &SetSockOpt);
    Swap(SocketFunctions.getsockopt, &GetSockOpt);
    Swap(SocketFunctions.bind, &Bind);
    Swap(SocketFunctions.getsockname, &GetSockName);
    Swap(SocketFunctions.ioctl, &Ioctl);
    Swap(SocketFunctions.connect, &Connect);
    Swap(SocketFunctions.getpeername, &GetPeerName);
    Swap(SocketFunctions.poll, &Poll);
    Swap(SocketFunctions.recv, &Recv);
    Swap(SocketFunctions.shutdown, &Shutdown);
    Swap(SocketFunctions.close, &Close);
    Swap(SocketFunctions.getaddrinfo, &GetAddrInfo);
  }

  std::vector<std::shared_ptr<void>> swaps_;
  std::size_t descriptorsBefore_ = 0;
  std::uint32_t usersBefore_ = 0;
  int connects_ = 0;
};

TEST_F(FaultAtEveryCall, EveryCallOfACleanProbeHasAFaultCase) {
  std::array<int, kEntryCount> counts{};
  std::array<int, kEntryCount> boundCounts{};
  std::array<int, kEntryCount> interfaceCounts{};
  {
    LoopbackPeer peer(PeerBehaviour::Greeting, kGreetingBytes);
    auto client = NewClient(peer.Port());
    const ProbeOutcome outcome = RunProbe(*client, peer);
    EXPECT_EQ(outcome.Describe(), "connected, disconnected");
    counts = CallCounts();
    auto boundClient = NewClient(peer.Port(), Binding::ToLoopback);
    const ProbeOutcome boundOutcome = RunProbe(*boundClient, peer);
    EXPECT_EQ(boundOutcome.Describe(), "connected, disconnected");
    for (std::size_t i = 0; i < kEntryCount; ++i) boundCounts[i] = gCalls[i].load() - counts[i];
    const std::array<int, kEntryCount> before = CallCounts();
    auto interfaceClient = NewClient(peer.Port(), Binding::ToLoopbackInterface);
    const ProbeOutcome interfaceOutcome = RunProbe(*interfaceClient, peer);
    EXPECT_EQ(interfaceOutcome.Describe(), "connected, disconnected");
    for (std::size_t i = 0; i < kEntryCount; ++i) interfaceCounts[i] = gCalls[i].load() - before[i];
  }
  std::map<Entry, std::set<int>> covered;
  for (const FaultCase& c : kCases) covered[c.entry].insert(c.call);
  std::map<Entry, std::set<int>> boundCovered;
  for (const FaultCase& c : kBoundCases) boundCovered[c.entry].insert(c.call);
  std::map<Entry, std::set<int>> interfaceCovered;
  for (const FaultCase& c : kInterfaceCases) interfaceCovered[c.entry].insert(c.call);
  for (std::size_t i = 0; i < kEntryCount; ++i) {
    const auto entry = static_cast<Entry>(i);
    std::set<int> made;
    for (int call = 1; call <= counts[i]; ++call) made.insert(call);
    EXPECT_EQ(covered[entry], made) << EntryName(entry) << ": a clean probe makes " << counts[i]
                                    << " calls; the cases must fail each of them";
    if (interfaceCounts[i] != counts[i]) {
      std::set<int> interfaceMade;
      for (int call = 1; call <= interfaceCounts[i]; ++call) interfaceMade.insert(call);
      EXPECT_EQ(interfaceCovered[entry], interfaceMade)
          << EntryName(entry) << ": a clean probe of a client tied to an interface makes " << interfaceCounts[i]
          << " calls; the interface cases must fail each of them";
    }
    // The bound client's own calls are those that the unbound one does not
    // make; the rest it shares.
    if (boundCounts[i] == counts[i]) continue;
    std::set<int> boundMade;
    for (int call = 1; call <= boundCounts[i]; ++call) boundMade.insert(call);
    EXPECT_EQ(boundCovered[entry], boundMade)
        << EntryName(entry) << ": a clean probe of a bound client makes " << boundCounts[i]
        << " calls; the bound cases must fail each of them";
  }
}

class FaultCaseTest : public FaultAtEveryCall, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void RunCase(Binding binding);
};
class BoundFaultCaseTest : public FaultCaseTest {};
class InterfaceFaultCaseTest : public FaultCaseTest {};

TEST_P(FaultCaseTest, ArrivesAsPrescribedAndTheClientConnectsAgain) { RunCase(Binding::ByConnect); }

TEST_P(BoundFaultCaseTest, ArrivesAsPrescribedAndTheClientConnectsAgain) { RunCase(Binding::ToLoopback); }

TEST_P(InterfaceFaultCaseTest, ArrivesAsPrescribedAndTheClientConnectsAgain) {
  RunCase(Binding::ToLoopbackInterface);
}

void FaultCaseTest::RunCase(Binding binding) {
  const FaultCase& c = GetParam();
  SCOPED_TRACE(std::string(c.what) + " fails");
  LoopbackPeer peer(PeerBehaviour::Greeting, kGreetingBytes);
  auto client = NewClient(peer.Port(), binding);

  gPlan = FaultPlan{c.entry, c.call, c.errnoValue, c.addressInfoResult};
  const ProbeOutcome outcome = RunProbe(*client, peer);
  gPlan = FaultPlan{};
  ASSERT_GE(gCalls[static_cast<std::size_t>(c.entry)].load(), c.call) << "the call was never made";

  EXPECT_EQ(outcome.raisedIn, c.raisedIn) << outcome.Describe();
  EXPECT_EQ(outcome.className, c.className) << outcome.Describe();
  EXPECT_EQ(outcome.errorCode, c.errorCode) << outcome.Describe();
  EXPECT_EQ(outcome.message, c.message) << outcome.Describe();
  if (outcome.raisedIn.empty() || outcome.raisedIn == "Disconnect") {
    EXPECT_EQ(outcome.connected, c.connected) << outcome.Describe();
  }

  if (c.leftConnected) {
    // The failure left the connection up: the next Connect says so, and a
    // Disconnect ends it.
    EXPECT_TRUE(client->IsConnected());
    try {
      client->Connect();
      ADD_FAILURE() << "connected twice";
    } catch (const EIdAlreadyConnected& failure) {
      EXPECT_EQ(failure.Message(), "Already connected.");
    }
    client->Disconnect();
  }
  EXPECT_FALSE(client->IsConnected());

  // The client connects again, to a peer that greets again.
  const ProbeOutcome again = RunProbe(*client, peer);
  EXPECT_EQ(again.Describe(), "connected, disconnected");
  EXPECT_FALSE(client->IsConnected());
}

INSTANTIATE_TEST_SUITE_P(EveryCall, FaultCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(EveryCallOfABoundClient, BoundFaultCaseTest, ::testing::ValuesIn(kBoundCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(EveryCallOfAClientTiedToAnInterface, InterfaceFaultCaseTest,
                         ::testing::ValuesIn(kInterfaceCases), [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
