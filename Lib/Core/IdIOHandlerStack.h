// The stack I/O handler: the socket handler over the shared stack, with the
// connect that resolves the host and connects under a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "IdIOHandlerSocket.h"

class TIdIOHandlerStack : public TIdIOHandlerSocket {
  VANTICK_COMPONENT_FACTORY(TIdIOHandlerStack);

 public:
  // How a connect attempt ended. Only Connected is a connection: a failure
  // keeps its code (0 outside the socket errors) and its text, which may be
  // empty, and still fails.
  struct ConnectOutcome {
    enum class Kind { Connected, Failed, Dropped };
    Kind kind = Kind::Failed;
    std::int32_t failureCode = 0;
    std::string failureText;
  };

  // Resolves the host, sets the remote end and connects, always on the
  // calling thread: without blocking, waited for in slices, under
  // ConnectTimeout, or for two minutes when ConnectTimeout is 0 and an
  // anti-freeze is in use; else with the operating system's blocking
  // connect.
  void EstablishConnection() override;
  // The same connect in steps, never blocking on the connect itself: the
  // start does the lookup and starts the attempt; each later step waits at
  // most `ms` (0 looks once, TimeoutInfinite waits until the limit), clipped
  // to what is left of ConnectTimeout (no limit when it is 0). Once the
  // limit is used up a step closes the socket and raises EIdConnectTimeout;
  // a failed attempt raises as WaitForConnect does.
  bool StartEstablish() override;
  bool ContinueEstablish(std::int32_t ms) override;
  bool IsConnected() override;
  void DetectDisconnect(TIdOnDisconnect onDisconnect, TIdBufferedInput bufferedInput) override;
  bool WaitReadable(std::int32_t ms) override;
  int ReceiveChunk(std::vector<std::uint8_t>& buffer) override;

  // An address that the caller already holds for Host (one it resolved and
  // checked itself): while set, the connect goes there, and Host is neither
  // read nor looked up. Its version must be IPVersion's. A proxy in use
  // still takes the connect to its own host.
  std::optional<TIdIPAddress> HostAddress;

  // The handler class for the default-handler registry.
  static TIdIOHandler* CreateAsHandler(TComponent* owner);

 protected:
  explicit TIdIOHandlerStack(TComponent* owner) : TIdIOHandlerSocket(owner) {}

  // Raises EIdConnectTimeout, EIdSocketError (the failed attempt's code and
  // text) or EIdConnectException (a failure outside the socket errors, with
  // its message, also an empty one); returns once the socket is connected,
  // or when the attempt ended with 10009 or 10038 (the socket gone), which
  // counts as done.
  void WaitForConnect(std::int32_t timeout);

 private:
  // Everything before the attempt: the socket, the lookup, the remote end.
  void PrepareConnect();
  // What a connect that ended connected adds to the result.
  void RecordConnected();
  // Sets the deadline and starts the attempt; the outcome once it ended.
  std::optional<ConnectOutcome> StartTimedConnect(std::int32_t timeout);
  // Raises the failure of an attempt that ended without a connection.
  static void EndTimedConnect(const ConnectOutcome& outcome);
  [[noreturn]] void ConnectTimeUp();
  static std::int32_t MillisecondsLeft(std::chrono::steady_clock::time_point deadline);

  std::optional<std::chrono::steady_clock::time_point> connectDeadline_;
};
