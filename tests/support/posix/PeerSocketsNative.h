// The POSIX socket headers and types behind the loopback peers' sockets. The
// Windows twin of this header sits in ../windows; CMake puts the platform's
// folder on the include path.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace peer_sockets::native {

using Socket = int;
// The length type of the socket calls' address and option buffers.
using Length = socklen_t;
inline constexpr Socket kInvalidSocket = -1;
inline constexpr int kCallFailed = -1;

// The error of the call that just failed, read before anything else runs.
inline int LastError() { return errno; }
inline std::string ErrorText(int code) { return std::strerror(code); }
inline void Close(Socket socket) { ::close(socket); }

}  // namespace peer_sockets::native
