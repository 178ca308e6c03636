// The binding of the Windows socket library. The program is not linked
// against WS2_32.DLL: the library is loaded from the system folder when the
// first stack starts, started with version 2.2, and each function is looked
// up by name on its first call. Every failure to load, start or bind raises
// EIdWinsockStubError naming the library file or the function.
//
// Only the socket stack of this platform includes this header.
#pragma once

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include "IdStack.h"

#include <atomic>

// The system header's set macros call __WSAFDIsSet directly, which would
// need the library at link time; the set operations below go through the
// binding instead.
#undef FD_ZERO
#undef FD_ISSET

// Loads "WS2_32.DLL" from the system folder and starts it with version 2.2;
// does nothing when it is already loaded. Raises EIdWinsockStubError with the
// load error or WSAStartup's result.
void LoadSocketLibrary();
// Releases the extension library, then calls WSACleanup (result ignored) and
// releases the socket library. Every table entry is unbound again, so that
// nothing can call into a released library.
void UnloadSocketLibrary();
bool SocketLibraryLoaded();
HMODULE SocketLibraryHandle();
// The address of `name` in `module`. Raises EIdWinsockStubError with 10093
// (WSANOTINITIALISED) when the module is not loaded, and with 10022 (WSAEINVAL)
// when it has no such function.
FARPROC BindLibraryFunction(HMODULE module, const char* name);
// Points every table entry at its binding step again.
void ResetSocketFunctionTable();

// Binds getaddrinfo, getnameinfo and freeaddrinfo, from the socket library or
// else from "Wship6.dll"; loads the socket library first if needed (and
// raises what LoadSocketLibrary raises). A missing function is not an error:
// AddressInfoAvailable() then stays false.
void BindAddressInfoFunctions();
// Releases "Wship6.dll" if it was loaded and clears the three functions.
// Safe to call more than once, also from several threads.
void UnbindAddressInfoFunctions();
bool AddressInfoAvailable();

// Turns a getaddrinfo result of 1..11 (the EAI_ numbering) into a socket
// error code; every other value passes unchanged, since Windows' getaddrinfo
// already answers with socket error codes. 11 (a system error) raises the
// run-time EOSError for the last operating-system error instead.
int AddressInfoErrorToSocketError(int code);

namespace IdWinsock {

// One entry of the socket function table, with the calling signature of the
// function it stands for. It starts out holding its binding step; the first
// call looks the name up, stores the address and makes the call, so later
// calls go to the function directly. Binding takes no lock: every thread
// that binds an entry stores the same address.
template <typename Signature>
class TIdWinsockEntry;

template <typename Result, typename... Args>
class TIdWinsockEntry<Result(Args...)> {
 public:
  using Function = Result(WSAAPI*)(Args...);

  constexpr TIdWinsockEntry(const char* name, Function bindingStep) noexcept
      : name_(name), bindingStep_(bindingStep), function_(bindingStep) {}
  TIdWinsockEntry(const TIdWinsockEntry&) = delete;
  TIdWinsockEntry& operator=(const TIdWinsockEntry&) = delete;

  Result operator()(Args... args) const {
    return function_.load(std::memory_order_acquire)(args...);
  }

  const char* Name() const noexcept { return name_; }
  bool IsBound() const noexcept { return function_.load(std::memory_order_acquire) != bindingStep_; }
  void Reset() noexcept { function_.store(bindingStep_, std::memory_order_release); }
  // Puts `function` in the entry and gives back what it held; tests use it
  // to inject faults or to count calls.
  Function Replace(Function function) noexcept {
    return function_.exchange(function, std::memory_order_acq_rel);
  }

  // The binding step of the entry `Self`.
  template <TIdWinsockEntry* Self>
  static Result WSAAPI BindingStep(Args... args) {
    return Self->Bind()(args...);
  }

 private:
  Function Bind() {
    // Looking the name up must not disturb the caller's last error: the first
    // WSAGetLastError after a failed call would otherwise read the lookup's.
    const DWORD lastError = GetLastError();
    // Function pointers convert through void (*)() without a type warning.
    const auto function = reinterpret_cast<Function>(
        reinterpret_cast<void (*)()>(BindLibraryFunction(SocketLibraryHandle(), name_)));
    function_.store(function, std::memory_order_release);
    SetLastError(lastError);
    return function;
  }

  const char* name_;
  Function bindingStep_;
  std::atomic<Function> function_;
};

// The entries that the stack calls, each bound by the exported name that
// follows it. Entries that nothing in this system calls are not built.
#define VANTICK_WINSOCK_ENTRIES(X)   \
  X(WSAStartup, WSAStartup)          \
  X(WSACleanup, WSACleanup)          \
  X(accept, accept)                  \
  X(bind, bind)                      \
  X(closesocket, closesocket)        \
  X(connect, connect)                \
  X(ioctlsocket, ioctlsocket)        \
  X(getpeername, getpeername)        \
  X(getsockname, getsockname)        \
  X(getsockopt, getsockopt)          \
  X(htonl, htonl)                    \
  X(htons, htons)                    \
  X(listen, listen)                  \
  X(ntohl, ntohl)                    \
  X(ntohs, ntohs)                    \
  X(recv, recv)                      \
  X(select, select)                  \
  X(send, send)                      \
  X(setsockopt, setsockopt)          \
  X(shutdown, shutdown)              \
  X(socket, socket)                  \
  X(WSASocketA, WSASocketA)          \
  X(WSAIoctl, WSAIoctl)              \
  X(gethostbyname, gethostbyname)    \
  X(gethostname, gethostname)        \
  X(WSASetLastError, WSASetLastError) \
  X(WSAGetLastError, WSAGetLastError) \
  X(WSAFDIsSet, __WSAFDIsSet)

#define VANTICK_DECLARE_WINSOCK_ENTRY(entry, exported) \
  extern TIdWinsockEntry<decltype(::exported)> entry;
VANTICK_WINSOCK_ENTRIES(VANTICK_DECLARE_WINSOCK_ENTRY)
#undef VANTICK_DECLARE_WINSOCK_ENTRY

// The address-information functions; null while unbound.
extern std::atomic<decltype(&::getaddrinfo)> getaddrinfo;
extern std::atomic<decltype(&::getnameinfo)> getnameinfo;
extern std::atomic<decltype(&::freeaddrinfo)> freeaddrinfo;

// The socket set operations of the operating system's set layout.
inline void FD_ZERO(fd_set& set) noexcept { set.fd_count = 0; }
inline bool FD_ISSET(TIdStackSocketHandle handle, fd_set& set) {
  return WSAFDIsSet(static_cast<SOCKET>(handle), &set) != 0;
}

}  // namespace IdWinsock
