// The platform's socket sets: the order that Add, Remove and ItemAt expose,
// the size limit, and waits on real loopback sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "IdException.h"
#include "IdStack.h"
#include "IdStackBSDBase.h"
#include "LoopbackPeers.h"
#include "StackTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Gives each test an empty set from NewSocketList. The tests of order and size use made-up handle
// numbers, since storing a handle does not need an open socket; the waiting tests use real
// connections.
class SocketList : public LiveStack {
 protected:
  void SetUp() override {
    // The base fixture is set up first, so the stack is ready before the set is made.
    LiveStack::SetUp();
    list_ = NewSocketList();
  }

  // Reads the set through Count and ItemAt, so the comparisons below see the order that callers
  // see.
  std::vector<TIdStackSocketHandle> Items(TIdSocketList& list) {
    std::vector<TIdStackSocketHandle> items;
    for (int i = 0; i < list.Count(); ++i) items.push_back(list.ItemAt(i));
    return items;
  }

  std::unique_ptr<TIdSocketList> list_;
};

void ExpectSetSizeExceeded(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "nothing raised";
  } catch (const EIdStackSetSizeExceeded& e) {
    EXPECT_EQ(e.Message(), "Set Size Exceeded.");
  }
}

// Remove fills the gap with the last handle instead of moving the others up. From {11, 12, 13,
// 14}, removing 12 puts 14 at index 1; removing 11 then puts 13 at index 0. A loop that removes
// while counting upwards would skip the handle moved in. Removing an absent handle changes
// nothing.
TEST_F(SocketList, RemoveMovesTheLastHandleIntoTheGap) {
  list_->Add(11);
  list_->Add(12);
  list_->Add(13);
  list_->Add(14);
  list_->Remove(12);
  EXPECT_EQ(Items(*list_), (std::vector<TIdStackSocketHandle>{11, 14, 13}));
  list_->Remove(11);
  EXPECT_EQ(Items(*list_), (std::vector<TIdStackSocketHandle>{13, 14}));
  list_->Remove(99);
  EXPECT_EQ(Items(*list_), (std::vector<TIdStackSocketHandle>{13, 14}));
  list_->Remove(14);
  EXPECT_EQ(Items(*list_), (std::vector<TIdStackSocketHandle>{13}));
}

TEST_F(SocketList, RemovingTheFirstOfThreeLeavesLastThenMiddle) {
  list_->Add(1);
  list_->Add(2);
  list_->Add(3);
  list_->Remove(1);
  EXPECT_EQ(Items(*list_), (std::vector<TIdStackSocketHandle>{3, 2}));
}

// One Remove takes out one copy: {5, 6, 5} becomes {5, 6}, and 5 is still contained. A handle
// added twice needs two removals.
TEST_F(SocketList, DuplicatesAreKeptAndRemovedOneAtATime) {
  list_->Add(5);
  list_->Add(6);
  list_->Add(5);
  EXPECT_EQ(list_->Count(), 3);
  list_->Remove(5);
  EXPECT_EQ(Items(*list_), (std::vector<TIdStackSocketHandle>{5, 6}));
  EXPECT_TRUE(list_->Contains(5));
}

TEST_F(SocketList, HoldsAtMost64) {
  // Handles 100 to 163 fill the 64 places, so index 63 holds 163. The refused Add must leave the
  // set as it was, and one Remove makes room again.
  for (TIdStackSocketHandle handle = 100; handle < 164; ++handle) list_->Add(handle);
  EXPECT_EQ(list_->Count(), 64);
  ExpectSetSizeExceeded([&] { list_->Add(999); });
  EXPECT_EQ(list_->Count(), 64);
  EXPECT_EQ(list_->ItemAt(63), 163u);
  list_->Remove(100);
  EXPECT_NO_THROW(list_->Add(999));
}

TEST_F(SocketList, ItemAtOutsideTheSetRaises) {
  ExpectSetSizeExceeded([&] { list_->ItemAt(0); });
  list_->Add(7);
  EXPECT_EQ(list_->ItemAt(0), 7u);
  ExpectSetSizeExceeded([&] { list_->ItemAt(1); });
  // A negative index is refused with the same exception as one past the end.
  ExpectSetSizeExceeded([&] { list_->ItemAt(-1); });
}

TEST_F(SocketList, ContainsClearAndClone) {
  list_->Add(21);
  list_->Add(22);
  EXPECT_TRUE(list_->Contains(22));
  EXPECT_FALSE(list_->Contains(23));
  // The clone has its own storage: clearing the original afterwards does not reach it, and the
  // order is kept.
  std::unique_ptr<TIdSocketList> clone = list_->Clone();
  list_->Clear();
  EXPECT_EQ(list_->Count(), 0);
  EXPECT_FALSE(list_->Contains(21));
  EXPECT_EQ(Items(*clone), (std::vector<TIdStackSocketHandle>{21, 22}));
}

TEST_F(SocketList, WaitReadableZeroLooksOnceWithoutData) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  OwnedSocket socket(ConnectedSocket(peer.Port()));
  list_->Add(socket);
  const auto start = Clock::now();
  EXPECT_FALSE(list_->WaitReadable(0));
  // The generous bound only shows that a limit of 0 does not block; a tighter one could fail on a
  // busy machine.
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(list_->Count(), 1) << "a wait never changes the set itself";
}

TEST_F(SocketList, WaitReadableWaitsForItsTimeLimit) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  OwnedSocket socket(ConnectedSocket(peer.Port()));
  list_->Add(socket);
  const auto start = Clock::now();
  EXPECT_FALSE(list_->WaitReadable(300));
  const auto waited = Clock::now() - start;
  // The lower bound is 50 ms under the limit, since timers may fire a little early.
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);
}

// Readable means that a receive would not block. That holds for waiting bytes and equally for a
// closed peer, where the receive returns 0, so callers cannot take true as proof of data.
TEST_F(SocketList, WaitReadableSeesDataAndTheClose) {
  LoopbackPeer greeting(PeerBehaviour::Greeting, 3);
  OwnedSocket greeted(ConnectedSocket(greeting.Port()));
  ASSERT_TRUE(greeting.WaitHandled(1, 5s));
  list_->Add(greeted);
  EXPECT_TRUE(list_->WaitReadable(5000));

  LoopbackPeer closing(PeerBehaviour::CloseAtOnce);
  OwnedSocket closed(ConnectedSocket(closing.Port()));
  std::unique_ptr<TIdSocketList> closedList = NewSocketList();
  closedList->Add(closed);
  // No time limit is needed, because the peer's close ends the wait.
  EXPECT_TRUE(closedList->WaitReadable(TimeoutInfinite));
}

TEST_F(SocketList, WaitReadableListGivesOnlyTheReadySockets) {
  LoopbackPeer silent(PeerBehaviour::Silent);
  LoopbackPeer greeting(PeerBehaviour::Greeting, 1);
  OwnedSocket quiet(ConnectedSocket(silent.Port()));
  OwnedSocket talking(ConnectedSocket(greeting.Port()));
  // Waits until the greeting has been handled, so the ready set depends on the peers' behaviour
  // and not on how fast they start.
  ASSERT_TRUE(greeting.WaitHandled(1, 5s));
  list_->Add(quiet);
  list_->Add(talking);

  std::unique_ptr<TIdSocketList> ready;
  ASSERT_TRUE(list_->WaitReadableList(ready, 5000));
  ASSERT_NE(ready, nullptr) << "a ready set is created when none is passed";
  EXPECT_EQ(Items(*ready), (std::vector<TIdStackSocketHandle>{talking.Get()}));
  EXPECT_EQ(list_->Count(), 2);

  // A set passed in is replaced by the ready sockets.
  std::unique_ptr<TIdSocketList> given = NewSocketList();
  // This number is not among the sockets waited on, so its absence afterwards shows that the old
  // content is replaced and not added to.
  given->Add(12345);
  ASSERT_TRUE(list_->WaitReadableList(given, 5000));
  EXPECT_EQ(Items(*given), (std::vector<TIdStackSocketHandle>{talking.Get()}));

  // Nothing ready: false, and the caller's set is left alone.
  std::unique_ptr<TIdSocketList> quietOnly = NewSocketList();
  quietOnly->Add(quiet);
  std::unique_ptr<TIdSocketList> untouched = NewSocketList();
  untouched->Add(777);
  // A caller must look at the result before using the set: after false it still holds its old
  // handles, here 777, and none of them is known to be ready.
  EXPECT_FALSE(quietOnly->WaitReadableList(untouched, 0));
  EXPECT_EQ(Items(*untouched), (std::vector<TIdStackSocketHandle>{777}));
}

TEST_F(SocketList, WaitingOnAClosedHandleRaisesNotASocket) {
  // Kept as a bare handle, because an OwnedSocket would close it a second time. No other socket is
  // opened before the wait, as the system could give it the same number.
  const TIdStackSocketHandle handle = NewTcpSocket();
  Stack().RawClose(handle);
  list_->Add(handle);
  EXPECT_THROW(list_->WaitReadable(0), EIdNotASocket);
}

TEST_F(SocketList, ANegativeTimeLimitOtherThanInfiniteIsInvalid) {
  LoopbackPeer peer(PeerBehaviour::Silent);
  OwnedSocket socket(ConnectedSocket(peer.Port()));
  list_->Add(socket);
  // TimeoutDefault is not replaced by some default wait here; it fails with 10022, invalid
  // argument.
  ExpectSocketError([&] { list_->WaitReadable(TimeoutDefault); }, 10022);
}

// SelectLists works on the caller's own sets and leaves only the ready handles in each, so a set
// must be filled again before the next call. One ready handle in one of the sets is enough for
// true.
TEST_F(SocketList, SelectListsReducesEachGivenSet) {
  LoopbackPeer quiet(PeerBehaviour::Silent);
  LoopbackPeer greeting(PeerBehaviour::Greeting, 1);
  OwnedSocket silentSocket(ConnectedSocket(quiet.Port()));
  OwnedSocket talking(ConnectedSocket(greeting.Port()));
  ASSERT_TRUE(greeting.WaitHandled(1, 5s));

  TIdSocketListBSD readSet, writeSet, errorSet;
  readSet.Add(silentSocket);
  readSet.Add(talking);
  writeSet.Add(silentSocket);
  errorSet.Add(silentSocket);
  ASSERT_TRUE(TIdSocketListBSD::SelectLists(&readSet, &writeSet, &errorSet, 5000));
  ASSERT_EQ(readSet.Count(), 1);
  EXPECT_EQ(readSet.ItemAt(0), talking.Get());
  ASSERT_EQ(writeSet.Count(), 1) << "a connected socket with room to send is writable";
  EXPECT_EQ(writeSet.ItemAt(0), silentSocket.Get());
  EXPECT_EQ(errorSet.Count(), 0);

  TIdSocketListBSD quietSet;
  quietSet.Add(silentSocket);
  // Null stands for a set that is not wanted. When nothing is ready the given set is emptied,
  // unlike WaitReadableList, which leaves the caller's set alone.
  EXPECT_FALSE(TIdSocketListBSD::SelectLists(&quietSet, nullptr, nullptr, 0));
  EXPECT_EQ(quietSet.Count(), 0);
}

}  // namespace
