/*
 * Checks the life of the shared stack and the logic of its base class, using a fake stack so that
 * no network is involved. AcquireStack and ReleaseStack count uses: the first use constructs
 * through SharedStackClass, the last release destroys, and a failed construction must leave the
 * count at zero. The other tests hold a TIdStackUse while they call SharedStack for error texts,
 * result checks, name resolution and byte order. The count, the pointer and the fake's counters
 * are global, so each test has to start and end with no uses.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeStack.h"
#include "IdException.h"
#include "IdStack.h"

namespace {

// The fake class is a member, so it is in place before SetUp runs and is removed only after
// TearDown has released the last use.
class StackCore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SharedStackUsers(), 0u); }
  void TearDown() override {
    while (SharedStackUsers() > 0) ReleaseStack();
  }
  ScopedFakeStackClass fakeClass_;
};

TEST_F(StackCore, FirstUseConstructsOnceAndLastReleaseDestroys) {
  AcquireStack();
  EXPECT_EQ(FakeStack::constructed, 1);
  ASSERT_NE(SharedStack, nullptr);
  AcquireStack();
  EXPECT_EQ(FakeStack::constructed, 1);
  EXPECT_EQ(SharedStackUsers(), 2u);
  // The first of two releases only lowers the count; the stack goes with the second one, and the
  // shared pointer is cleared with it.
  ReleaseStack();
  EXPECT_EQ(FakeStack::destroyed, 0);
  ReleaseStack();
  EXPECT_EQ(FakeStack::destroyed, 1);
  EXPECT_EQ(SharedStack, nullptr);
}

TEST_F(StackCore, AcquireAfterLastReleaseConstructsAgain) {
  AcquireStack();
  ReleaseStack();
  AcquireStack();
  EXPECT_EQ(FakeStack::constructed, 2);
  EXPECT_EQ(FakeStack::destroyed, 1);
  ReleaseStack();
}

// The count is unsigned, so a release at zero that still subtracted would wrap to a huge number
// and later uses would never construct a stack.
TEST_F(StackCore, ReleaseAtZeroDoesNothing) {
  EXPECT_NO_THROW(ReleaseStack());
  EXPECT_EQ(SharedStackUsers(), 0u);
  EXPECT_EQ(FakeStack::destroyed, 0);
}

TEST_F(StackCore, FailedConstructionLeavesCountAndRetriesLater) {
  FakeStack::failNextConstruction = true;
  EXPECT_THROW(AcquireStack(), EIdStackInitializationFailed);
  EXPECT_EQ(SharedStackUsers(), 0u);
  EXPECT_EQ(SharedStack, nullptr);
  AcquireStack();
  // The failed attempt is not counted as constructed, so 1 means that the second call made a new
  // stack.
  EXPECT_EQ(FakeStack::constructed, 1);
  EXPECT_EQ(SharedStackUsers(), 1u);
  ReleaseStack();
}

TEST_F(StackCore, EmptyStackClassIsReported) {
  SharedStackClass = nullptr;
  try {
    AcquireStack();
    FAIL() << "nothing raised";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), "Stack Class is undefined.");
  }
  EXPECT_EQ(SharedStackUsers(), 0u);
}

TEST_F(StackCore, AFactoryThatMakesNoStackTakesNoUse) {
  // A factory may also return null instead of throwing; that has to be an error too, or callers
  // would hold a use of a null SharedStack.
  SharedStackClass = []() -> std::unique_ptr<TIdStack> { return nullptr; };
  EXPECT_THROW(AcquireStack(), EIdException);
  EXPECT_EQ(SharedStackUsers(), 0u);
  EXPECT_EQ(SharedStack, nullptr);
}

TEST_F(StackCore, StackAlreadyCreatedIsReported) {
  FakeStack orphan;
  // Sets the pointer while the count is still zero, a state that AcquireStack itself does not
  // leave behind. It must raise instead of overwriting a stack it did not make.
  SharedStack = &orphan;
  try {
    AcquireStack();
    // ADD_FAILURE and not FAIL, because FAIL would leave the test before the pointer is reset, and
    // it would then point at the destroyed local stack.
    ADD_FAILURE() << "nothing raised";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), "Stack already created.");
  }
  SharedStack = nullptr;
  EXPECT_EQ(SharedStackUsers(), 0u);
}

struct ErrorTextCase {
  int code;
  std::string message;
};

TEST_F(StackCore, SocketErrorMessages) {
  TIdStackUse use;
  // A code without a text still gets the first line and its line break, so the number is never
  // lost. The texts are compared exactly: 10066 has no full stop at its end, the others here do.
  const std::vector<ErrorTextCase> cases = {
      {10061, "Socket Error # 10061\r\nConnection refused."},
      {10060, "Socket Error # 10060\r\nConnection timed out."},
      {10004, "Socket Error # 10004\r\nInterrupted system call."},
      {10038, "Socket Error # 10038\r\nSocket operation on non-socket."},
      {10066, "Socket Error # 10066\r\nDirectory not empty"},
      {10005, "Socket Error # 10005\r\n"},
      {10034, "Socket Error # 10034\r\n"},
      {10003, "Socket Error # 10003\r\n"},
      {10067, "Socket Error # 10067\r\n"},
      {0, "Socket Error # 0\r\n"},
      {-3, "Socket Error # -3\r\n"},
      // The base stack has no text for a failed lookup.
      {11001, "Socket Error # 11001\r\n"},
      {11004, "Socket Error # 11004\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SharedStack->SocketErrorMessage(c.code), c.message) << "code " << c.code;
  }
}

TEST_F(StackCore, EveryTableCodeHasText) {
  const std::vector<int> gaps = {10005, 10006, 10007, 10008, 10010, 10011, 10012, 10015,
                                 10016, 10017, 10018, 10019, 10020, 10021, 10023, 10025,
                                 10026, 10027, 10028, 10029, 10030, 10031, 10032, 10033, 10034};
  int withText = 0;
  // The range holds 63 codes, and 25 gaps leave 38 with a text. Both directions are checked: a gap
  // that gains a text fails as well as a code that loses its own.
  for (int code = 10004; code <= 10066; ++code) {
    const bool isGap = std::find(gaps.begin(), gaps.end(), code) != gaps.end();
    EXPECT_EQ(SocketErrorText(code).empty(), isGap) << "code " << code;
    withText += isGap ? 0 : 1;
  }
  EXPECT_EQ(withText, 38);
}

TEST_F(StackCore, ThrowSocketErrorPicksClassByCode) {
  TIdStackUse use;
  try {
    SharedStack->ThrowSocketError(10038);
  } catch (const EIdNotASocket& e) {
    EXPECT_EQ(e.ErrorCode(), 10038);
    EXPECT_EQ(e.Message(), "Socket Error # 10038\r\nSocket operation on non-socket.");
  }
  try {
    SharedStack->ThrowSocketError(10054);
  } catch (const EIdSocketError& e) {
    // The handler takes the general socket error, so the cast is needed to show that 10054 did not
    // come as the special class that 10038 gets.
    EXPECT_EQ(dynamic_cast<const EIdNotASocket*>(&e), nullptr);
    EXPECT_EQ(e.ErrorCode(), 10054);
  }
}

// Only -1 counts as a failure; other results, even -2, pass through unchanged. On -1 the last
// socket error is read: if it is in the list given, its code is returned, otherwise it is raised.
// With 10054 in the list the call returns 10054, so a caller must tell such a code from a normal
// result.
TEST_F(StackCore, CheckSocketResult) {
  TIdStackUse use;
  EXPECT_EQ(SharedStack->CheckSocketResult(0), 0);
  EXPECT_EQ(SharedStack->CheckSocketResult(-2), -2);
  SharedStack->SetLastSocketError(10054);
  EXPECT_EQ(SharedStack->CheckSocketResult(-1, {10058, 10053, 10054}), 10054);
  EXPECT_EQ(SharedStack->CheckSocketResult(7, {10058}), 7);
  SharedStack->SetLastSocketError(10061);
  try {
    SharedStack->CheckSocketResult(-1, {10058, 10053, 10054});
    FAIL() << "nothing raised";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), 10061);
  }
  EXPECT_THROW(SharedStack->CheckSocketResult(-1), EIdSocketError);
  EXPECT_THROW(SharedStack->CheckSocketResult(-1, {}), EIdSocketError);
}

TEST_F(StackCore, ResolveToAddressAsksTheResolverOnlyForNames) {
  TIdStackUse use;
  FakeStack::addresses["example.test"] = "192.0.2.7";
  EXPECT_EQ(SharedStack->ResolveToAddress("localhost", Id_IPv4).Text(), "127.0.0.1");
  EXPECT_EQ(SharedStack->ResolveToAddress("LocalHost", Id_IPv4).Text(), "127.0.0.1");
  EXPECT_EQ(SharedStack->ResolveToAddress("192.168.0.1", Id_IPv4).Text(), "192.168.0.1");
  EXPECT_EQ(SharedStack->ResolveToAddress(" 10.0.0.1", Id_IPv4).Text(), "10.0.0.1");
  EXPECT_EQ(SharedStack->ResolveToAddress("fe80::1", Id_IPv6).Text(), "FE80:0:0:0:0:0:0:1");
  EXPECT_EQ(FakeStack::lookups, 0);
  EXPECT_EQ(SharedStack->ResolveToAddress("example.test", Id_IPv4).Text(), "192.0.2.7");
  EXPECT_EQ(FakeStack::lookups, 1);
  EXPECT_THROW(SharedStack->ResolveToAddress(" localhost", Id_IPv4), EIdSocketError);
  EXPECT_EQ(FakeStack::lookups, 2);
  try {
    SharedStack->ResolveToAddress("x", static_cast<TIdIPVersion>(7));
    FAIL() << "nothing raised";
  } catch (const EIdIPVersionUnsupported& e) {
    EXPECT_EQ(e.Message(), "The requested IPVersion / Address family is not supported.");
  }
}

// The expected values are those of a little-endian host. Each 16-bit word is swapped by itself and
// stays in its place: 0x0102 at index 0 becomes 0x0201 at index 0. The 64-bit value has all eight
// bytes reversed.
TEST_F(StackCore, ByteOrderHelpers) {
  TIdStackUse use;
  const IPv6Words words{0x0102, 0, 0, 0, 0, 0, 0, 0xFE80};
  const IPv6Words net = SharedStack->HostToNetIPv6(words);
  EXPECT_EQ(net[0], 0x0201);
  EXPECT_EQ(net[7], 0x80FE);
  EXPECT_EQ(SharedStack->NetToHostIPv6(net), words);
  EXPECT_EQ(SharedStack->HostToNet64(0x0102030405060708ull), 0x0807060504030201ull);
}

}  // namespace
