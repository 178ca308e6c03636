// What the loopback peers' sockets need from each OS, beyond the headers
// and types of PeerSocketsNative.h. PeerSockets.cpp builds the peers' calls
// from these once; PeerSocketsPosix.cpp and PeerSocketsWindows.cpp supply
// them, and CMake picks the one for the platform.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PeerSocketsNative.h"

namespace peer_sockets::native {

// Raises the std::runtime_error of a setup call that failed with `code`
// (defined once, in PeerSockets.cpp).
[[noreturn]] void Fail(const char* call, int code);

enum class Blocking { Yes, No };

// A TCP socket of `family` (AF_INET or AF_INET6) that no child process
// inherits. Raises std::runtime_error when the system gives none.
Socket OpenStream(int family, Blocking blocking);

enum class Direction { Read, Write };
enum class Readiness { TimedOut, Ready, Failed };

// Waits up to `timeoutMs` until `socket` can be read (a listener: a
// connection waits) or written (a connect has ended), or has failed. An
// interrupted wait counts as timed out.
Readiness WaitFor(Socket socket, Direction direction, int timeoutMs);

// A connection taken from `listener`'s queue, or kInvalidSocket with
// LastError() set.
Socket AcceptOne(Socket listener);
// True when accept's failure `code` means only that this connection is gone.
bool AcceptFailureIsTransient(int code);

// True when connect's failure `code` on a non-blocking socket means that
// the connect goes on in the background.
bool ConnectInProgress(int code);

// Sends what the system takes at once of `length` bytes, without a signal
// when the peer has gone: the count, or kCallFailed with LastError() set.
long SendSome(Socket socket, const std::uint8_t* bytes, std::size_t length);
// True when send's failure `code` means only that the call should be made
// again.
bool SendFailureIsTransient(int code);

}  // namespace peer_sockets::native
