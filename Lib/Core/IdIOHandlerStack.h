// The stack I/O handler: the socket handler over the shared stack, with the
// connect that resolves the host and connects under a time limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "IdIOHandlerSocket.h"

class TIdIOHandlerStack : public TIdIOHandlerSocket {
  VANTICK_COMPONENT_FACTORY(TIdIOHandlerStack);

 public:
  // Resolves the host, sets the remote end and connects, always on the
  // calling thread: without blocking, waited for in slices, under
  // ConnectTimeout, or for two minutes when ConnectTimeout is 0 and an
  // anti-freeze is in use; else with the operating system's blocking
  // connect.
  void EstablishConnection() override;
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
};
