// The run-time binding of the Windows socket library. The test program
// itself links ws2_32 directly, for the real functions that the counting
// and failing entries below forward to.
#include "IdWinsockWindows.h"

#include <gtest/gtest.h>

#include <string>

#include "IdException.h"
#include "Rtl/RtlSystemError.h"

namespace {

// Each test starts with the library unloaded and the table unbound, and
// leaves the library as it found it.
class WinsockBinding : public ::testing::Test {
 protected:
  // The state is recorded before anything is undone. The address-information functions are unbound
  // before the library is released, since their pointers lead into it, and the table is then reset
  // explicitly so that no entry bound or replaced by earlier code survives.
  void SetUp() override {
    wasLoaded_ = SocketLibraryLoaded();
    hadAddressInfo_ = AddressInfoAvailable();
    UnbindAddressInfoFunctions();
    UnloadSocketLibrary();
    ResetSocketFunctionTable();
  }
  // Unloading first also drops any entry that a test replaced, so the reload runs the real
  // start-up. Without the reload, later tests in the process would find the library gone.
  void TearDown() override {
    UnbindAddressInfoFunctions();
    UnloadSocketLibrary();
    if (wasLoaded_) LoadSocketLibrary();
    if (hadAddressInfo_) BindAddressInfoFunctions();
  }

 private:
  bool wasLoaded_ = false;
  bool hadAddressInfo_ = false;
};

// Kept at namespace scope because the table takes a plain function pointer; the test that uses it
// sets it to zero first.
int startUps = 0;
int WSAAPI CountingStartUp(WORD version, LPWSADATA data) {
  ++startUps;
  // Calls the linked function directly, as the table entry leads back here once replaced.
  return ::WSAStartup(version, data);
}

int WSAAPI RefusingStartUp(WORD, LPWSADATA) { return WSAVERNOTSUPPORTED; }

}  // namespace

// Calling an entry with no library loaded must raise an error and must not remember the failure,
// or the same entry would go on failing after the load.
TEST_F(WinsockBinding, EntryCalledBeforeLoadingRaisesNotInitialisedAndStaysUnbound) {
  char name[250] = {};
  try {
    IdWinsock::gethostname(name, sizeof name);
    FAIL() << "nothing raised";
  } catch (const EIdWinsockStubError& e) {
    EXPECT_EQ(e.OSErrorCode(), 10093);
    EXPECT_EQ(e.Title(), "Error on call to Winsock2 library function gethostname");
    EXPECT_EQ(e.Message(), e.Title() + ": " + SystemErrorText(10093));
  }
  EXPECT_FALSE(IdWinsock::gethostname.IsBound());

  LoadSocketLibrary();
  EXPECT_EQ(IdWinsock::gethostname(name, sizeof name), 0);
  EXPECT_NE(name[0], '\0');
  EXPECT_TRUE(IdWinsock::gethostname.IsBound());
}

TEST_F(WinsockBinding, TheLibraryComesFromTheSystemFolder) {
  LoadSocketLibrary();
  char path[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameA(SocketLibraryHandle(), path, MAX_PATH), 0u);
  char folder[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryA(folder, MAX_PATH), 0u);
  // GetSystemDirectory gives the folder without a trailing backslash, so one is added here.
  const std::string expected = std::string(folder) + "\\ws2_32.dll";
  // The comparison ignores case because Windows may report the module path in other capitals than
  // the literal. A length of -1 means that the string ends at its null character.
  EXPECT_EQ(CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, path, -1, expected.c_str(), -1),
            CSTR_EQUAL)
      << path;
}

TEST_F(WinsockBinding, FirstCallBindsTheEntryToTheLibraryFunction) {
  LoadSocketLibrary();
  EXPECT_FALSE(IdWinsock::htons.IsBound());
  // Network order is big-endian, so on a little-endian machine the two bytes change places: 0x1234
  // becomes 0x3412.
  EXPECT_EQ(IdWinsock::htons(0x1234), 0x3412);
  EXPECT_TRUE(IdWinsock::htons.IsBound());
  // Replace returns the previous function, which is how the test reads the bound pointer. The
  // entry holds null until the pointer is put back below, so it must not be called in between.
  const auto bound = IdWinsock::htons.Replace(nullptr);
  EXPECT_EQ(reinterpret_cast<void (*)()>(bound),
            reinterpret_cast<void (*)()>(GetProcAddress(SocketLibraryHandle(), "htons")));
  IdWinsock::htons.Replace(bound);
  EXPECT_EQ(IdWinsock::htons(0x0102), 0x0201);
}

// WSAGetLastError reads the thread's last system error, the same value that the lookup of the
// function may overwrite. Its own first call therefore has to bind the entry and still return what
// was set before, 10061.
TEST_F(WinsockBinding, BindingDoesNotDisturbTheCallersLastError) {
  LoadSocketLibrary();
  ASSERT_FALSE(IdWinsock::WSAGetLastError.IsBound());
  SetLastError(WSAECONNREFUSED);
  EXPECT_EQ(IdWinsock::WSAGetLastError(), 10061);
}

TEST_F(WinsockBinding, SecondLoadPerformsNoSecondStartUp) {
  startUps = 0;
  // Replaced before the load, so that the first start-up already passes through the counter. The
  // count of one also shows that loading keeps a replaced entry.
  IdWinsock::WSAStartup.Replace(&CountingStartUp);
  LoadSocketLibrary();
  const HMODULE first = SocketLibraryHandle();
  ASSERT_NE(first, nullptr);
  LoadSocketLibrary();
  EXPECT_EQ(startUps, 1);
  EXPECT_EQ(SocketLibraryHandle(), first);
}

// A refused start-up must release the library again; a handle left behind would make the next load
// look already done.
TEST_F(WinsockBinding, RefusedStartUpLeavesTheLibraryUnloadedAndALaterLoadRetries) {
  IdWinsock::WSAStartup.Replace(&RefusingStartUp);
  try {
    LoadSocketLibrary();
    FAIL() << "nothing raised";
  } catch (const EIdWinsockStubError& e) {
    EXPECT_EQ(e.OSErrorCode(), WSAVERNOTSUPPORTED);
    EXPECT_EQ(e.Title(), "Error on loading Winsock2 library (WS2_32.DLL)");
    EXPECT_EQ(e.Message(), e.Title() + ": " + SystemErrorText(WSAVERNOTSUPPORTED));
  }
  EXPECT_FALSE(SocketLibraryLoaded());
  EXPECT_EQ(SocketLibraryHandle(), nullptr);
  // Releasing the library unbound the table, the replaced entry included.
  EXPECT_FALSE(IdWinsock::WSAStartup.IsBound());

  // No replacement has to be undone here: the entry is unbound, so this load finds the real
  // start-up function.
  LoadSocketLibrary();
  EXPECT_TRUE(SocketLibraryLoaded());
}

TEST_F(WinsockBinding, UnloadUnbindsTheTable) {
  LoadSocketLibrary();
  // Binds the entry first, so that the unload has something to unbind. A pointer kept past the
  // unload would lead into released code.
  EXPECT_EQ(IdWinsock::ntohs(0x0102), 0x0201);
  UnloadSocketLibrary();
  EXPECT_FALSE(SocketLibraryLoaded());
  EXPECT_FALSE(IdWinsock::ntohs.IsBound());
  EXPECT_THROW(IdWinsock::ntohs(1), EIdWinsockStubError);
}

TEST_F(WinsockBinding, BindLibraryFunctionFailures) {
  struct Case {
    bool loaded;
    const char* name;
    int code;
  };
  // The order matters: the library stays loaded after the second case, so the case without it must
  // run first. A missing library gives 10093, an unknown name in a loaded one 10022.
  for (const Case& c : {Case{false, "connect", 10093}, Case{true, "NoSuchWinsockFunction", 10022}}) {
    SCOPED_TRACE(c.name);
    if (c.loaded) LoadSocketLibrary();
    try {
      BindLibraryFunction(SocketLibraryHandle(), c.name);
      FAIL() << "nothing raised";
    } catch (const EIdWinsockStubError& e) {
      EXPECT_EQ(e.OSErrorCode(), c.code);
      EXPECT_EQ(e.Title(), std::string("Error on call to Winsock2 library function ") + c.name);
    }
  }
  // Uses the library that the second case loaded.
  EXPECT_EQ(BindLibraryFunction(SocketLibraryHandle(), "connect"),
            GetProcAddress(SocketLibraryHandle(), "connect"));
}

TEST_F(WinsockBinding, AddressInfoFunctionsBindFromTheSocketLibraryAndUnbindTwice) {
  BindAddressInfoFunctions();
  // It loads the socket library when nobody has.
  EXPECT_TRUE(SocketLibraryLoaded());
  ASSERT_TRUE(AddressInfoAvailable());
  // These entries are atomic pointers that are null while unbound. Unlike the table entries they
  // raise nothing by themselves, so a caller has to check before calling.
  ASSERT_NE(IdWinsock::getaddrinfo.load(), nullptr);
  EXPECT_NE(IdWinsock::getnameinfo.load(), nullptr);
  ASSERT_NE(IdWinsock::freeaddrinfo.load(), nullptr);

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  ASSERT_EQ(IdWinsock::getaddrinfo.load()("127.0.0.1", nullptr, &hints, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->ai_family, AF_INET);
  // The list goes back to the library that allocated it, and before the unbind, which sets this
  // pointer to null.
  IdWinsock::freeaddrinfo.load()(list);

  UnbindAddressInfoFunctions();
  EXPECT_FALSE(AddressInfoAvailable());
  EXPECT_EQ(IdWinsock::getaddrinfo.load(), nullptr);
  // A second unbind must be harmless, because tear-down unbinds once more whatever the test did.
  UnbindAddressInfoFunctions();
  EXPECT_FALSE(AddressInfoAvailable());
  EXPECT_EQ(IdWinsock::freeaddrinfo.load(), nullptr);
}

TEST_F(WinsockBinding, SetOperationsUseTheSystemLayoutAndMembershipTest) {
  LoadSocketLibrary();
  // Only the count and the first two slots are filled in; the membership test must not look beyond
  // the count.
  fd_set set;
  set.fd_count = 2;
  set.fd_array[0] = 5;
  set.fd_array[1] = 9;
  EXPECT_TRUE(IdWinsock::FD_ISSET(9, set));
  EXPECT_FALSE(IdWinsock::FD_ISSET(7, set));
  // The membership test goes through this table entry, so using it has bound the entry.
  EXPECT_TRUE(IdWinsock::WSAFDIsSet.IsBound());
  IdWinsock::FD_ZERO(set);
  EXPECT_EQ(set.fd_count, 0u);
  EXPECT_FALSE(IdWinsock::FD_ISSET(9, set));
}

TEST(AddressInfoErrorToSocketError, MapsTheResolverNumberingAndPassesTheRest) {
  struct Case {
    int result;
    int code;
  };
  // Results 1 to 10 are translated, for example 8 to 11001, and the others listed come back
  // unchanged, as 12 and -1 do. Result 11 is absent because it raises an error instead of
  // returning.
  const Case cases[] = {
      {1, 0},         {2, 11002},     {3, 10022}, {4, 11003}, {5, 10047},
      {6, 8},         {7, 11004},     {8, 11001}, {9, 10109}, {10, 10044},
      {0, 0},         {11001, 11001}, {11004, 11004},         {12, 12},
      {-1, -1},       {10061, 10061},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddressInfoErrorToSocketError(c.result), c.code) << "result " << c.result;
  }
}

TEST(AddressInfoErrorToSocketError, SystemErrorRaisesTheLastOSError) {
  SetLastError(ERROR_ACCESS_DENIED);
  try {
    // The code in the exception comes from the thread's last error, 5 here, and not from the
    // argument 11.
    AddressInfoErrorToSocketError(11);
    FAIL() << "nothing raised";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), 5);
    EXPECT_EQ(e.Message(), "System Error.  Code: 5.\r\n" + SystemErrorText(5));
  }
  // With no last error there is neither a code nor a system text to report, so the message is a
  // fixed one.
  SetLastError(0);
  try {
    AddressInfoErrorToSocketError(11);
    FAIL() << "nothing raised";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.Message(), "A call to an OS function failed");
  }
}
