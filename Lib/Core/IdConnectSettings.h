// What one outgoing connection is made with, and what making it found out.
//
// The settings live once: in the client, which lends them to its handler
// when it opens it (TIdIOHandler::OpenWith), or in a handler used on its
// own. The handler hands the socket handle the part it needs (the local end
// and the options) by reference. The result travels the other way: the
// stack handler fills it while it connects, and the client keeps it past
// the end of a handler it made and discarded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "IdGlobal.h"
#include "IdSocketHandle.h"
#include "IdStack.h"

struct TIdConnectSettings {
  std::string host;
  // The handler's width; the client keeps only the low 16 bits of what it is
  // given before the value gets here.
  std::int32_t port = 0;
  TIdIPVersion ipVersion = Id_IPv4;
  // Milliseconds. 0 is the operating system's blocking connect (two minutes
  // with an anti-freeze in use); TimeoutDefault waits without limit.
  std::int32_t connectTimeout = 0;
  // Milliseconds; TimeoutDefault and 0 wait without limit.
  std::int32_t readTimeout = TimeoutDefault;
  // The local end. Without an address, a port, a range (both ends non-zero)
  // or reuse asked for, the socket is left for its connect to bind.
  std::string boundIP;
  // The network interface the socket is tied to (Linux's SO_BINDTODEVICE),
  // set before any bind; empty for none.
  std::string boundInterface;
  std::uint16_t boundPort = 0;
  std::uint16_t boundPortLow = 0;
  std::uint16_t boundPortHigh = 0;
  TIdReuseSocket reuseSocket = rsOSDependent;
  bool useNagle = true;
};

// One connect attempt as far as it went. After a failure it holds what was
// known when the attempt ended: the address tried once the host was
// resolved (or was an address), the lookup's span once a lookup ran.
struct TIdConnectResult {
  // The remote address and port connected to, or tried; empty and 0 when
  // the attempt ended before an address was known (no host, a failed
  // lookup). With an enabled transparent proxy, the proxy's.
  std::string address;
  std::uint16_t port = 0;
  TIdIPVersion ipVersion = Id_IPv4;
  // The local end of the connection; empty and 0 unless it connected.
  std::string localAddress;
  std::uint16_t localPort = 0;
  // The handshake alone (the operating system's connect and the wait for
  // its end) on the monotonic clock; zero unless it connected.
  std::chrono::nanoseconds connectDuration{0};
  // The name lookup, also one that failed; empty when the host was an
  // address text and nothing was looked up.
  std::optional<std::chrono::nanoseconds> lookupDuration;
  // What the kernel tells of the attempt, where it tells it: read when it
  // connected, and before the socket of an attempt that timed out is
  // closed (that one without a round-trip time, which it never had).
  std::optional<TIdTcpConnectInfo> tcpInfo = std::nullopt;
};
