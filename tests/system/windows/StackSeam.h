// The Windows side of the stack tests that both platforms run: the platform's
// stack class, and how the injected resolver takes the place of the bound
// address-information functions, with the codes it answers.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "IdStackWindows.h"
#include "IdWinsockWindows.h"
#include "IdSocketTypes.h"
#include "InjectedResolver.h"
#include "Rtl/RtlSystemError.h"
#include "ScopedWinsockFunction.h"

using TIdPlatformStack = TIdStackWindows;

inline void SetResolverSystemError(int code) { SetLastError(static_cast<DWORD>(code)); }

// The SYN retransmissions of a connected socket as the system itself tells
// them (SIO_TCP_INFO, asked here directly from the socket library, not
// through the stack's binding); empty when it does not, as on an older
// Windows or where the system lacks the call.
inline std::optional<std::uint32_t> SystemSynRetransmits(TIdStackSocketHandle handle) {
  DWORD version = 0;
  TIdTcpInfoV0 info{};
  DWORD returned = 0;
  if (::WSAIoctl(static_cast<SOCKET>(handle), kIdSioTcpInfo, &version, sizeof version, &info, sizeof info, &returned,
                 nullptr, nullptr) != 0 ||
      returned < sizeof info) {
    return std::nullopt;
  }
  return info.SynRetrans;
}

// Puts the injected resolver in place for its lifetime. Construct it while a
// stack is held: starting the socket library binds the real functions.
class ScopedInjectedResolver {
 private:
  static int WSAAPI GetAddrInfo(const char* node, const char* service, const addrinfo* hints,
                                addrinfo** list) {
    return InjectedResolver::GetAddrInfo(node, service, hints, list);
  }
  static void WSAAPI FreeAddrInfo(addrinfo* list) { InjectedResolver::FreeAddrInfo(list); }

  ScopedAddressInfoFunction<decltype(&::getaddrinfo)> getaddrinfo_{IdWinsock::getaddrinfo,
                                                                  &GetAddrInfo};
  ScopedAddressInfoFunction<decltype(&::freeaddrinfo)> freeaddrinfo_{IdWinsock::freeaddrinfo,
                                                                    &FreeAddrInfo};
};

// getaddrinfo's answer for a name that does not exist.
inline constexpr int kResolverUnknownName = WSAHOST_NOT_FOUND;

// Windows answers with socket error codes, which pass unchanged; the
// resolver numbering 1..10 is mapped.
inline const std::vector<ResolverFailure>& ResolverFailures() {
  static const std::vector<ResolverFailure> cases = {
      {11001, 11001, "11001", "Socket Error # 11001\r\nHost not found."},
      {11002, 11002, "11002", "Socket Error # 11002\r\n"},
      {10047, 10047, "10047", "Socket Error # 10047\r\nAddress family not supported by protocol family."},
      {8, 11001, "EAI_NONAME (8)", "Socket Error # 11001\r\nHost not found."},
      {2, 11002, "EAI_AGAIN (2)", "Socket Error # 11002\r\n"},
  };
  return cases;
}

// The resolver numbering's system failure, with the thread's last error
// telling which.
inline constexpr int kResolverSystemFailure = 11;

inline std::vector<ResolverSystemFailure> ResolverSystemFailures() {
  return {
      {ERROR_NOT_ENOUGH_MEMORY, "System Error.  Code: 8.\r\n" + SystemErrorText(8)},
  };
}
