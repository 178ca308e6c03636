// The POSIX side of the stack tests that both platforms run: the platform's
// stack class, and how the injected resolver takes the place of the C
// library's (entries of the OS function table), with the codes it answers.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "IdSocketFunctionsPosix.h"
#include "IdStackPosix.h"
#include "InjectedResolver.h"
#include "ScopedSocketFunction.h"

using TIdPlatformStack = TIdStackPosix;

inline void SetResolverSystemError(int code) { errno = code; }

// The SYN retransmissions of a connected socket as the system itself tells
// them (TCP_INFO, asked here directly, not through the stack); empty when it
// does not.
inline std::optional<std::uint32_t> SystemSynRetransmits(TIdStackSocketHandle handle) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(static_cast<int>(handle), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  return info.tcpi_total_retrans;
}

// Puts the injected resolver in place for its lifetime.
class ScopedInjectedResolver {
 private:
  ScopedSocketFunction<decltype(SocketFunctions.getaddrinfo)> getaddrinfo_{
      SocketFunctions.getaddrinfo, &InjectedResolver::GetAddrInfo};
  ScopedSocketFunction<decltype(SocketFunctions.freeaddrinfo)> freeaddrinfo_{
      SocketFunctions.freeaddrinfo, &InjectedResolver::FreeAddrInfo};
};

// getaddrinfo's answer for a name that does not exist.
inline constexpr int kResolverUnknownName = EAI_NONAME;

// Every EAI_* result, mapped by meaning.
inline const std::vector<ResolverFailure>& ResolverFailures() {
  static const std::vector<ResolverFailure> cases = {
      {EAI_NONAME, 11001, "EAI_NONAME", "Socket Error # 11001\r\nHost not found."},
      {EAI_AGAIN, 11002, "EAI_AGAIN", "Socket Error # 11002\r\n"},
      {EAI_FAIL, 11003, "EAI_FAIL", "Socket Error # 11003\r\n"},
      {EAI_NODATA, 11004, "EAI_NODATA", "Socket Error # 11004\r\n"},
      {EAI_FAMILY, 10047, "EAI_FAMILY",
       "Socket Error # 10047\r\nAddress family not supported by protocol family."},
      {EAI_MEMORY, 8, "EAI_MEMORY", "Socket Error # 8\r\n"},
      {EAI_SERVICE, 10109, "EAI_SERVICE", "Socket Error # 10109\r\n"},
      {EAI_SOCKTYPE, 10044, "EAI_SOCKTYPE", "Socket Error # 10044\r\nSocket type not supported."},
      {EAI_BADFLAGS, 10022, "EAI_BADFLAGS", "Socket Error # 10022\r\nInvalid argument."},
      {EAI_ADDRFAMILY, 0, "EAI_ADDRFAMILY", "Socket Error # 0\r\n"},
  };
  return cases;
}

// getaddrinfo's answer for a failure of the system, with errno telling which.
inline constexpr int kResolverSystemFailure = EAI_SYSTEM;

inline std::vector<ResolverSystemFailure> ResolverSystemFailures() {
  return {
      {EMFILE, "System Error.  Code: 24.\r\nToo many open files"},
      {0, "A call to an OS function failed"},
  };
}
