// Helpers for the tests of the platform's socket stack: a fixture that holds
// one use of the real shared stack, sockets that close themselves, and a
// check for the exact socket error that a call raises.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "IdException.h"
#include "IdStack.h"
#include "IdStackBSDBase.h"

// Closes the socket it holds when it goes out of scope.
class OwnedSocket {
 public:
  explicit OwnedSocket(TIdStackSocketHandle handle = Id_INVALID_SOCKET) : handle_(handle) {}
  ~OwnedSocket() { Reset(); }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;

  TIdStackSocketHandle Get() const { return handle_; }
  operator TIdStackSocketHandle() const { return handle_; }
  // Gives the handle up without closing it.
  TIdStackSocketHandle Release() {
    const TIdStackSocketHandle handle = handle_;
    handle_ = Id_INVALID_SOCKET;
    return handle;
  }
  void Reset() {
    if (handle_ != Id_INVALID_SOCKET && SharedStack != nullptr) SharedStack->Close(handle_);
    handle_ = Id_INVALID_SOCKET;
  }

 private:
  TIdStackSocketHandle handle_;
};

// Holds one use of the platform's shared stack for each test.
class LiveStack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SharedStackUsers(), 0u) << "a previous test kept a use of the stack";
    ASSERT_NE(SharedStackClass, nullptr);
    AcquireStack();
    ASSERT_NE(dynamic_cast<TIdStackBSDBase*>(SharedStack), nullptr)
        << "the platform stack is not a BSD-style stack";
  }
  void TearDown() override {
    while (SharedStackUsers() > 0) ReleaseStack();
  }

  TIdStackBSDBase& Stack() { return dynamic_cast<TIdStackBSDBase&>(*SharedStack); }

  TIdStackSocketHandle NewTcpSocket(TIdIPVersion ipVersion = Id_IPv4) {
    const auto options = Stack().Options();
    return Stack().CreateSocket(options.sockStream, options.ipprotoTcp, ipVersion, false);
  }

  // A TCP socket connected to 127.0.0.1:port.
  TIdStackSocketHandle ConnectedSocket(std::uint16_t port) {
    OwnedSocket socket(NewTcpSocket());
    Stack().Connect(socket, TIdIPAddress::Parse("127.0.0.1", Id_IPv4), port);
    return socket.Release();
  }
};

// Runs `call` and checks that it raises EIdSocketError with `code`, and, when
// `message` is given, exactly that message.
inline void ExpectSocketError(const std::function<void()>& call, int code,
                              const std::string& message = {}) {
  try {
    call();
    ADD_FAILURE() << "nothing raised; expected socket error " << code;
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), code) << e.Message();
    if (!message.empty()) {
      EXPECT_EQ(e.Message(), message);
    }
  }
}
