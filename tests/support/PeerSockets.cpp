/*
 * Wraps raw TCP sockets for the loopback peers, leaving the system-dependent calls to the native
 * layer. A listening socket goes through bind, listen and a timed accept, while a client socket
 * starts a non-blocking connect and is then polled for its outcome. Failed setup steps throw
 * std::runtime_error, and those that had just opened a socket close it first. Sockets handed back
 * belong to the caller, who must close them.
 */
#include "PeerSockets.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "PeerSocketsSystem.h"

namespace peer_sockets {

void native::Fail(const char* call, int code) {
  throw std::runtime_error(std::string("loopback peer: ") + call + ": " + ErrorText(code));
}

namespace {

using native::Fail;

[[noreturn]] void Fail(const char* call) { Fail(call, native::LastError()); }

// Closes `socket` for a setup step that failed, keeping the step's error.
[[noreturn]] void CloseAndFail(native::Socket socket, const char* call) {
  // Read before the close, which may overwrite the last error.
  const int code = native::LastError();
  native::Close(socket);
  Fail(call, code);
}

native::Socket Native(PeerSocket socket) { return static_cast<native::Socket>(socket); }

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// Binds to port 0 so that the system picks a free port, then reports it through `port`. The socket
// does not listen yet: RefusedPort leaves it so, while LoopbackPeer calls StartListening next.
PeerSocket OpenBoundLoopback(std::uint16_t& port, PeerFamily family) {
  const bool v6 = family == PeerFamily::IPv6;
  const native::Socket socket = native::OpenStream(v6 ? AF_INET6 : AF_INET, native::Blocking::Yes);
  sockaddr_storage storage{};
  native::Length length = 0;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr.s6_addr[15] = 1;  // ::1
    std::memcpy(&storage, &address, sizeof address);
    length = sizeof address;
  } else {
    const sockaddr_in address = Loopback(0);
    std::memcpy(&storage, &address, sizeof address);
    length = sizeof address;
  }
  if (::bind(socket, reinterpret_cast<sockaddr*>(&storage), length) == native::kCallFailed) {
    CloseAndFail(socket, "bind");
  }
  // Overwrites the address that was bound, port 0, with the real one; `length` goes in as the
  // buffer size and comes back as the size written.
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length) == native::kCallFailed) {
    CloseAndFail(socket, "getsockname");
  }
  port = ntohs(v6 ? reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port
                  : reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  return static_cast<PeerSocket>(socket);
}

PeerSocket OpenBoundLoopbackOnPort(std::uint16_t port) {
  const native::Socket socket = native::OpenStream(AF_INET, native::Blocking::Yes);
  // Must be set before the bind. On POSIX systems it lets a port be taken again while its old
  // connections are still in TIME_WAIT.
  const int reuse = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse) ==
      native::kCallFailed) {
    CloseAndFail(socket, "setsockopt(SO_REUSEADDR)");
  }
  const sockaddr_in address = Loopback(port);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == native::kCallFailed) {
    CloseAndFail(socket, "bind");
  }
  return static_cast<PeerSocket>(socket);
}

void StartListening(PeerSocket listener, int backlog) {
  if (::listen(Native(listener), backlog) == native::kCallFailed) Fail("listen");
}

// kNoSocket means nothing to serve this time, whether the wait ended without a connection or
// accept failed in a passing way. LoopbackPeer::Serve then checks its stop flag and calls again;
// other accept failures throw.
PeerSocket AcceptWithin(PeerSocket listener, int timeoutMs) {
  if (native::WaitFor(Native(listener), native::Direction::Read, timeoutMs) != native::Readiness::Ready) {
    return kNoSocket;
  }
  const native::Socket accepted = native::AcceptOne(Native(listener));
  if (accepted == native::kInvalidSocket) {
    const int code = native::LastError();
    if (native::AcceptFailureIsTransient(code)) return kNoSocket;
    Fail("accept", code);
  }
  return static_cast<PeerSocket>(accepted);
}

std::string RemoteAddressOf(PeerSocket socket) {
  sockaddr_storage storage{};
  native::Length length = sizeof storage;
  // A peer that reset at once has no address left to give; the peers'
  // threads must not raise for it.
  if (::getpeername(Native(socket), reinterpret_cast<sockaddr*>(&storage), &length) == native::kCallFailed) {
    return {};
  }
  std::string text;
  if (storage.ss_family == AF_INET) {
    // In host order the first octet is the top byte: 0x7F000001 gives 127, 0, 0 and 1 at shifts
    // 24, 16, 8 and 0.
    const std::uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr);
    for (int shift = 24; shift >= 0; shift -= 8) {
      if (!text.empty()) text += '.';
      text += std::to_string((address >> shift) & 0xFFu);
    }
    return text;
  }
  const auto* bytes = reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr.s6_addr;
  constexpr char kDigits[] = "0123456789abcdef";
  // Writes all eight groups without the :: shorthand, so ::1 reads 0:0:0:0:0:0:0:1.
  for (int group = 0; group < 8; ++group) {
    if (group > 0) text += ':';
    const unsigned value = (static_cast<unsigned>(bytes[2 * group]) << 8) | bytes[2 * group + 1];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (value >> shift) & 0xFu;
      // Drops leading zeros but keeps the last digit, so 0x0db8 gives db8 and a zero group still
      // gives 0.
      if (digit != 0 || started || shift == 0) {
        text += kDigits[digit];
        started = true;
      }
    }
  }
  return text;
}

// One send may take only part of the bytes, so the loop advances by what was taken and retries the
// same rest after a transient failure. False means the connection failed, possibly after some
// bytes had gone out.
bool SendAll(PeerSocket socket, const std::uint8_t* bytes, std::size_t length) {
  while (length > 0) {
    const long sent = native::SendSome(Native(socket), bytes, length);
    if (sent == native::kCallFailed) {
      if (native::SendFailureIsTransient(native::LastError())) continue;
      return false;
    }
    bytes += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

void SetResetOnClose(PeerSocket socket) {
  // Linger on with a zero timeout makes the close drop the connection with an RST instead of the
  // usual FIN.
  const linger abortive{1, 0};
  if (::setsockopt(Native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
                   sizeof abortive) == native::kCallFailed) {
    Fail("setsockopt(SO_LINGER)");
  }
}

void ClosePeerSocket(PeerSocket socket) {
  if (socket != kNoSocket) native::Close(Native(socket));
}

// Non-blocking, so a connect still in progress counts as success here; WaitConnected tells how it
// ended.
PeerSocket StartConnect(std::uint16_t port) {
  const native::Socket socket = native::OpenStream(AF_INET, native::Blocking::No);
  const sockaddr_in address = Loopback(port);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == native::kCallFailed &&
      !native::ConnectInProgress(native::LastError())) {
    CloseAndFail(socket, "connect");
  }
  return static_cast<PeerSocket>(socket);
}

bool WaitConnected(PeerSocket socket, int timeoutMs) {
  // A failed connect also ends the wait, so readiness alone proves nothing and SO_ERROR must be
  // read too. False therefore covers both a connect still pending and one that was refused.
  if (native::WaitFor(Native(socket), native::Direction::Write, timeoutMs) != native::Readiness::Ready) return false;
  int error = 0;
  native::Length length = sizeof error;
  return ::getsockopt(Native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
         error == 0;
}

}  // namespace peer_sockets
