// The behaviour that each platform gives through hooks of its own, written
// once: StackSeam.h (one per platform, chosen by CMake through the include
// path) names the platform's stack class and injects the resolver the
// platform's way, with the codes that platform's resolver answers.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "IdException.h"
#include "IdStack.h"
#include "IdStackBSDBase.h"
#include "Rtl/RtlException.h"
#include "StackSeam.h"
#include "StackTestSupport.h"

namespace {

using PlatformStack = LiveStack;

TEST_F(PlatformStack, PlatformClassesAreTheDefaults) {
  // The two class variables hold factory functions, so comparing addresses shows that the
  // platform's own factories are installed. The casts then check what those factories really
  // build.
  EXPECT_EQ(SharedStackClass, &CreatePlatformStack);
  EXPECT_EQ(SocketListClass, &CreatePlatformSocketList);
  EXPECT_NE(dynamic_cast<TIdPlatformStack*>(SharedStack), nullptr);
  EXPECT_NE(dynamic_cast<TIdSocketListBSD*>(NewSocketList().get()), nullptr);
}

// Runs the lookups of the live stack against a scripted resolver. A test fills in the answers or a
// failure code, calls the stack, and then reads back what was asked and how many lists were freed.
// That state is static, so it is cleared before each test.
class Lookup : public LiveStack {
 protected:
  // After the stack has started, which on Windows binds the real functions.
  void SetUp() override {
    LiveStack::SetUp();
    InjectedResolver::Reset();
    resolver_.emplace();
  }
  void TearDown() override {
    resolver_.reset();
    LiveStack::TearDown();
  }

 private:
  // An optional, because the injection must begin after the base SetUp and end before the base
  // TearDown. A plain member would be built before either of them ran.
  std::optional<ScopedInjectedResolver> resolver_;
};

TEST_F(Lookup, OnlyTheFirstAnswerCounts) {
  InjectedResolver::answers = {InjectedResolver::IPv4(192, 0, 2, 7),
                               InjectedResolver::IPv4(198, 51, 100, 9)};
  EXPECT_EQ(Stack().LookupHostAddress(" Some.Host ", Id_IPv4).Text(), "192.0.2.7");
  EXPECT_EQ(InjectedResolver::askedName, " Some.Host ") << "the name passes unchanged";
  EXPECT_FALSE(InjectedResolver::askedForService);
  EXPECT_EQ(InjectedResolver::askedHints.ai_family, AF_INET);
  EXPECT_EQ(InjectedResolver::askedHints.ai_socktype, SOCK_STREAM);
  EXPECT_EQ(InjectedResolver::askedHints.ai_flags, 0);
  EXPECT_EQ(InjectedResolver::askedHints.ai_protocol, 0);
  // The whole list is released by one call although only its first entry was used.
  EXPECT_EQ(InjectedResolver::freed, 1);
}

TEST_F(Lookup, EveryAddressCountsOnceInTheResolversOrder) {
  InjectedResolver::answers = {InjectedResolver::IPv6Loopback(), InjectedResolver::IPv4(127, 0, 0, 2),
                               InjectedResolver::IPv4(127, 0, 0, 1), InjectedResolver::IPv4(127, 0, 0, 2)};
  std::vector<std::string> texts;
  for (const TIdIPAddress& address : Stack().LookupHostAddresses("many", std::nullopt)) texts.push_back(address.Text());
  EXPECT_EQ(texts, (std::vector<std::string>{"0:0:0:0:0:0:0:1", "127.0.0.2", "127.0.0.1"}));
  EXPECT_EQ(InjectedResolver::askedHints.ai_family, AF_UNSPEC);
  EXPECT_EQ(InjectedResolver::askedHints.ai_socktype, SOCK_STREAM);
  EXPECT_EQ(InjectedResolver::freed, 1);

  InjectedResolver::answers = {InjectedResolver::IPv4(127, 0, 0, 3)};
  EXPECT_EQ(Stack().LookupHostAddresses("many", Id_IPv4).size(), 1u);
  EXPECT_EQ(InjectedResolver::askedHints.ai_family, AF_INET) << "one family asked for";

  // An empty answer list raises 11004 here too, so a caller of LookupHostAddresses never gets an
  // empty result from a lookup that succeeded.
  InjectedResolver::answers.clear();
  ExpectSocketError([&] { Stack().LookupHostAddresses("empty", std::nullopt); }, 11004);
}

TEST_F(Lookup, IPv6AnswerIsWrittenInFull) {
  InjectedResolver::answers = {InjectedResolver::IPv6Loopback()};
  EXPECT_EQ(Stack().LookupHostAddress("six", Id_IPv6).Text(), "0:0:0:0:0:0:0:1");
  EXPECT_EQ(InjectedResolver::askedHints.ai_family, AF_INET6);
  EXPECT_EQ(InjectedResolver::freed, 1);
}

TEST_F(Lookup, ListIsFreedWhenTheAnswerIsUnusable) {
  InjectedResolver::answers = {InjectedResolver::IPv6Loopback()};
  // The resolver answers an IPv4 question with an IPv6 record. The exception leaves the lookup
  // while the list is still held, and the count of 1 below shows that it is released on that path
  // as well.
  EXPECT_THROW(Stack().LookupHostAddress("mixed", Id_IPv4), EIdIPVersionUnsupported);
  EXPECT_EQ(InjectedResolver::freed, 1);
}

TEST_F(Lookup, SuccessWithoutAnyAnswerIsANameWithoutAddress) {
  ExpectSocketError([&] { Stack().LookupHostAddress("empty", Id_IPv4); }, 11004);
  EXPECT_EQ(InjectedResolver::freed, 0) << "there was no list to free";
}

TEST_F(Lookup, UnknownNameIsHostNotFound) {
  // The seam supplies the resolver's own number for an unknown name, which differs by platform.
  // What the stack raises has to be 11001 everywhere.
  InjectedResolver::result = kResolverUnknownName;
  ExpectSocketError([&] { Stack().LookupHostAddress("no.such.host", Id_IPv4); }, 11001,
                    "Socket Error # 11001\r\nHost not found.");
  EXPECT_EQ(InjectedResolver::freed, 0);
}

TEST_F(Lookup, EveryResolverFailureBecomesItsSocketError) {
  for (const auto& c : ResolverFailures()) {
    SCOPED_TRACE(c.name);
    InjectedResolver::result = c.result;
    ExpectSocketError([&] { Stack().LookupHostAddress("name", Id_IPv4); }, c.socketError,
                      c.message);
  }
  // The counter runs on through the loop, so one check at the end covers all the failures.
  EXPECT_EQ(InjectedResolver::freed, 0) << "a failed lookup has no list to free";
}

TEST_F(Lookup, SystemErrorRaisesEOSErrorWithTheSystemsCode) {
  InjectedResolver::result = kResolverSystemFailure;
  for (const auto& c : ResolverSystemFailures()) {
    SCOPED_TRACE(c.systemError);
    InjectedResolver::systemError = c.systemError;
    try {
      Stack().LookupHostAddress("name", Id_IPv4);
      // This records a failure without leaving the test, so the remaining system errors are still
      // tried.
      ADD_FAILURE() << "nothing raised";
    } catch (const EOSError& e) {
      // When the resolver left no system error, only the message is compared.
      if (c.systemError != 0) {
        EXPECT_EQ(e.ErrorCode(), c.systemError);
      }
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

}  // namespace
