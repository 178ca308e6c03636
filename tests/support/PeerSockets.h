// The raw operating-system sockets behind the loopback peers. The peers
// deliberately bypass the socket stack under test, so that a fault in the
// stack cannot hide itself in the fixture. PeerSockets.cpp writes the calls
// once, over what differs per OS (PeerSocketsSystem.h); CMake picks the OS's
// source file and header folder.
//
// Every failure to set a peer up throws std::runtime_error naming the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace peer_sockets {

// A descriptor or SOCKET value; kNoSocket when there is none.
using PeerSocket = std::intptr_t;
inline constexpr PeerSocket kNoSocket = -1;

// The loopback address a peer binds: 127.0.0.1 or ::1.
enum class PeerFamily { IPv4, IPv6 };

// A TCP socket bound to the loopback address of `family` and a port that
// the system chooses; the port is returned in `port`.
PeerSocket OpenBoundLoopback(std::uint16_t& port, PeerFamily family = PeerFamily::IPv4);
// A TCP socket bound to 127.0.0.1:`port` again after an earlier socket on
// that port was closed: the address may be reused, so that the closed
// socket's connections still winding down do not hold the port.
PeerSocket OpenBoundLoopbackOnPort(std::uint16_t port);
void StartListening(PeerSocket listener, int backlog);
// A connection accepted within `timeoutMs`, or kNoSocket when none came.
PeerSocket AcceptWithin(PeerSocket listener, int timeoutMs);
// The address that an accepted connection came from: "a.b.c.d", or for
// IPv6 eight lower-case hexadecimal groups, never shortened; empty when the
// system no longer knows it (a connection already reset).
std::string RemoteAddressOf(PeerSocket socket);
// Sends every byte (blocking); false when the connection failed.
bool SendAll(PeerSocket socket, const std::uint8_t* bytes, std::size_t length);
// Makes the next close send a reset instead of a normal close.
void SetResetOnClose(PeerSocket socket);
void ClosePeerSocket(PeerSocket socket);
// Starts a non-blocking connect to 127.0.0.1:port.
PeerSocket StartConnect(std::uint16_t port);
// True when a connect started by StartConnect completes within `timeoutMs`.
bool WaitConnected(PeerSocket socket, int timeoutMs);

}  // namespace peer_sockets
