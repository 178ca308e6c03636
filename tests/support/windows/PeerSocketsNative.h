// The Winsock headers and types behind the loopback peers' sockets. The
// POSIX twin of this header sits in ../posix; CMake puts the platform's
// folder on the include path.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

namespace peer_sockets::native {

using Socket = SOCKET;
// The length type of the socket calls' address and option buffers.
using Length = int;
inline constexpr Socket kInvalidSocket = INVALID_SOCKET;
inline constexpr int kCallFailed = SOCKET_ERROR;

// The error of the call that just failed, read before anything else runs.
inline int LastError() { return WSAGetLastError(); }
inline std::string ErrorText(int code) { return "Winsock error " + std::to_string(code); }
inline void Close(Socket socket) { ::closesocket(socket); }

}  // namespace peer_sockets::native
