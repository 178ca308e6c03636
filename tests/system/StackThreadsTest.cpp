// The stack used from several threads at once: a connect blocked in one
// thread and ended from another, per-thread last errors, and sets changed
// while another thread waits on them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "IdException.h"
#include "LoopbackPeers.h"
#include "StackTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using StackThreads = LiveStack;

TEST_F(StackThreads, InterruptConnectEndsAConnectBlockedInAnotherThread) {
  LoopbackPeer peer(PeerBehaviour::NeverAnswers);
  OwnedSocket socket(NewTcpSocket());
  const TIdStackSocketHandle handle = socket.Get();
  TIdStackBSDBase& stack = Stack();
  const std::uint16_t port = peer.Port();

  std::atomic<bool> finished{false};
  auto outcome = std::async(std::launch::async, [&]() -> std::string {
    std::string result;
    try {
      stack.Connect(handle, TIdIPAddress::Parse("127.0.0.1", Id_IPv4), port);
      result = "connected";
    } catch (const EIdSocketError& e) {
      result = "socket error " + std::to_string(e.ErrorCode());
    } catch (const std::exception& e) {
      result = std::string("other failure: ") + e.what();
    }
    finished.store(true);
    return result;
  });

  // The connect may not have begun yet when the first interrupt arrives, and
  // an interrupt before it begins does nothing; so interrupt until it ends.
  const auto start = Clock::now();
  while (!finished.load() && Clock::now() - start < 20s) {
    std::this_thread::sleep_for(100ms);
    stack.InterruptConnect(handle);
  }
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "the connect never ended";
  const std::string result = outcome.get();
  EXPECT_EQ(result.rfind("socket error ", 0), 0u) << result;
  EXPECT_LT(Clock::now() - start, 20s);

  // The handle is still open: only its connection was ended.
  TIdIPAddress address;
  std::uint16_t localPort = 0;
  EXPECT_NO_THROW(stack.GetLocalAddress(handle, address, localPort));
}

TEST_F(StackThreads, LastSocketErrorIsPerThread) {
  // The threads take turns through an atomic step and spin while they wait:
  // on Windows the last socket error is the thread's last system error,
  // which the run-time library's own waits and thread starts may overwrite,
  // so nothing but the stack may run between a set and its check.
  TIdStackBSDBase& stack = Stack();
  std::atomic<int> step{0};
  const auto waitForStep = [&step](int value) {
    while (step.load() < value) {
    }
  };
  auto other = std::async(std::launch::async, [&] {
    const int before = stack.GetLastSocketError();
    step.store(1);
    waitForStep(2);  // the main thread has set its own error
    stack.SetLastSocketError(10061);
    step.store(3);
    waitForStep(4);  // the main thread has checked its error
    return std::make_pair(before, stack.GetLastSocketError());
  });
  waitForStep(1);
  stack.SetLastSocketError(10054);
  step.store(2);
  waitForStep(3);
  EXPECT_EQ(stack.GetLastSocketError(), 10054);
  ExpectSocketError([&] { stack.CheckSocketResult(-1); }, 10054);
  step.store(4);
  const auto [before, after] = other.get();
  EXPECT_EQ(before, 0) << "a new thread starts without a last error";
  EXPECT_EQ(after, 10061);
}

TEST_F(StackThreads, EachThreadReportsItsOwnFailure) {
  RefusedPort refused;
  TIdStackBSDBase& stack = Stack();
  OwnedSocket unconnected(NewTcpSocket());
  auto refusedCode = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) {
      // A fresh socket per attempt: after a failed connect Windows leaves a
      // socket in no defined state (Wine answers a second connect with 10053).
      OwnedSocket socket(NewTcpSocket());
      try {
        stack.Connect(socket, TIdIPAddress::Parse("127.0.0.1", Id_IPv4), refused.Port());
      } catch (const EIdSocketError& e) {
        if (e.ErrorCode() != 10061) return e.ErrorCode();
      }
    }
    return 10061;
  });
  for (int i = 0; i < 20; ++i) {
    TIdIPAddress address;
    std::uint16_t port = 0;
    ExpectSocketError([&] { stack.GetPeerAddress(unconnected, address, port); }, 10057);
  }
  EXPECT_EQ(refusedCode.get(), 10061);
}

TEST_F(StackThreads, SetChangesDoNotWaitForAWaitInProgress) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  OwnedSocket socket(ConnectedSocket(peer.Port()));
  std::unique_ptr<TIdSocketList> list = NewSocketList();
  list->Add(socket);
  auto waiting = std::async(std::launch::async, [&] { return list->WaitReadable(1500); });
  std::this_thread::sleep_for(200ms);
  const auto start = Clock::now();
  for (TIdStackSocketHandle handle = 1000; handle < 1010; ++handle) list->Add(handle);
  for (TIdStackSocketHandle handle = 1000; handle < 1010; ++handle) list->Remove(handle);
  EXPECT_EQ(list->Count(), 1);
  EXPECT_LT(Clock::now() - start, 1000ms) << "Add and Remove waited for the poll";
  EXPECT_FALSE(waiting.get());
}

}  // namespace
