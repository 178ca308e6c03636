#include "IdWinsockWindows.h"

#include <string>

#include "IdException.h"
#include "IdResourceStrings.h"
#include "Rtl/RtlException.h"

namespace texts = vantick::texts;

namespace IdWinsock {

#define VANTICK_DEFINE_WINSOCK_ENTRY(entry, exported)                       \
  constinit TIdWinsockEntry<decltype(::exported)> entry{                    \
      #exported, &TIdWinsockEntry<decltype(::exported)>::BindingStep<&entry>};
VANTICK_WINSOCK_ENTRIES(VANTICK_DEFINE_WINSOCK_ENTRY)
#undef VANTICK_DEFINE_WINSOCK_ENTRY

constinit std::atomic<decltype(&::getaddrinfo)> getaddrinfo{nullptr};
constinit std::atomic<decltype(&::getnameinfo)> getnameinfo{nullptr};
constinit std::atomic<decltype(&::freeaddrinfo)> freeaddrinfo{nullptr};

}  // namespace IdWinsock

namespace {

constinit std::atomic<HMODULE> gSocketLibrary{nullptr};
// Loaded only for a function that lives there; nothing in this system
// binds one, so it is only ever released.
constinit std::atomic<HMODULE> gExtensionLibrary{nullptr};
constinit std::atomic<HMODULE> gAddressInfoLibrary{nullptr};
constinit std::atomic<bool> gAddressInfoAvailable{false};

constexpr WORD kWinsockVersion22 = 0x0202;

// Whether LoadLibraryEx understands LOAD_LIBRARY_SEARCH_SYSTEM32: Windows 8
// and later, and Windows 7 with its update KB2533623, which also brought
// AddDllDirectory.
bool SystemFolderSearchSupported() {
  const HMODULE kernel = GetModuleHandleA("kernel32.dll");
  return kernel != nullptr && GetProcAddress(kernel, "AddDllDirectory") != nullptr;
}

// Loads a system library from the system folder only, never from the
// program's folder, the current folder or the PATH, where a planted file of
// the same name would otherwise be loaded and run. A missing file shows no
// system dialog. On failure gives null with the load's error as the thread's
// last error.
HMODULE LoadSystemLibrary(const char* fileName) {
  const UINT previousMode = GetErrorMode();
  SetErrorMode(previousMode | SEM_NOOPENFILEERRORBOX);
  HMODULE module = nullptr;
  if (SystemFolderSearchSupported()) {
    module = LoadLibraryExA(fileName, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  } else {
    char folder[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
      const std::string path = std::string(folder, length) + "\\" + fileName;
      // The altered search path makes the library's own dependencies come
      // from the system folder too.
      module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
  }
  const DWORD loadError = GetLastError();
  SetErrorMode(previousMode);
  SetLastError(loadError);
  return module;
}

[[noreturn]] void RaiseLoadError(int code, std::string_view fileName) {
  throw EIdWinsockStubError::CreateWithTitle(code, texts::RSWS2LoadError, {fileName});
}

// The platform condition of the address-information functions: the Windows
// NT family from version 5 (Windows 2000) on.
bool AddressInfoPlatform() {
  const DWORD version = GetVersion();
  const bool ntFamily = (version & 0x80000000u) == 0;
  const DWORD major = LOBYTE(LOWORD(version));
  return ntFamily && major >= 5;
}

template <typename Function>
Function LookUp(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Releases the socket library's extension library and the socket library;
// the table is reset afterwards, since its bound entries point into them.
void ReleaseSocketLibraries() {
  if (const HMODULE extension = gExtensionLibrary.exchange(nullptr)) FreeLibrary(extension);
  if (const HMODULE library = gSocketLibrary.exchange(nullptr)) FreeLibrary(library);
  ResetSocketFunctionTable();
}

// Program end of the binding: whatever the stack left bound is released.
struct AddressInfoModuleEnd {
  ~AddressInfoModuleEnd() { UnbindAddressInfoFunctions(); }
} gAddressInfoModuleEnd;

}  // namespace

void ResetSocketFunctionTable() {
#define VANTICK_RESET_WINSOCK_ENTRY(entry, exported) IdWinsock::entry.Reset();
  VANTICK_WINSOCK_ENTRIES(VANTICK_RESET_WINSOCK_ENTRY)
#undef VANTICK_RESET_WINSOCK_ENTRY
}

void LoadSocketLibrary() {
  if (SocketLibraryLoaded()) return;
  const HMODULE library = LoadSystemLibrary(texts::WinsockLibraryFile.data());
  if (library == nullptr) {
    RaiseLoadError(static_cast<int>(GetLastError()), texts::WinsockLibraryFile);
  }
  gSocketLibrary.store(library);
  // The description record that WSAStartup fills in is not needed.
  WSADATA data{};
  const int result = IdWinsock::WSAStartup(kWinsockVersion22, &data);
  if (result == 0) return;
  ReleaseSocketLibraries();
  RaiseLoadError(result, texts::WinsockLibraryFile);
}

void UnloadSocketLibrary() {
  if (const HMODULE extension = gExtensionLibrary.exchange(nullptr)) FreeLibrary(extension);
  if (SocketLibraryLoaded()) {
    IdWinsock::WSACleanup();
    ReleaseSocketLibraries();
  }
}

bool SocketLibraryLoaded() { return gSocketLibrary.load() != nullptr; }

HMODULE SocketLibraryHandle() { return gSocketLibrary.load(); }

FARPROC BindLibraryFunction(HMODULE module, const char* name) {
  if (module == nullptr) {
    throw EIdWinsockStubError::CreateWithTitle(Id_WSANOTINITIALISED,
                                               texts::RSWS2CallError, {name});
  }
  const FARPROC address = GetProcAddress(module, name);
  if (address == nullptr) {
    throw EIdWinsockStubError::CreateWithTitle(Id_WSAEINVAL, texts::RSWS2CallError,
                                               {name});
  }
  return address;
}

void BindAddressInfoFunctions() {
  gAddressInfoAvailable.store(false);
  if (!AddressInfoPlatform()) return;
  if (!SocketLibraryLoaded()) LoadSocketLibrary();

  HMODULE module = SocketLibraryHandle();
  auto getaddrinfo = LookUp<decltype(&::getaddrinfo)>(module, "getaddrinfo");
  if (getaddrinfo == nullptr) {
    // Before Windows XP the functions came with the IPv6 technology
    // preview's library. A failed load is not reported: the lookup below
    // then finds nothing and the flag stays false.
    module = LoadSystemLibrary(texts::AddressInfoLibraryFile.data());
    if (module != nullptr) {
      if (const HMODULE previous = gAddressInfoLibrary.exchange(module)) FreeLibrary(previous);
      getaddrinfo = LookUp<decltype(&::getaddrinfo)>(module, "getaddrinfo");
    }
  }
  if (getaddrinfo == nullptr) {
    UnbindAddressInfoFunctions();
    return;
  }
  const auto getnameinfo = LookUp<decltype(&::getnameinfo)>(module, "getnameinfo");
  const auto freeaddrinfo = LookUp<decltype(&::freeaddrinfo)>(module, "freeaddrinfo");
  if (getnameinfo == nullptr || freeaddrinfo == nullptr) {
    UnbindAddressInfoFunctions();
    return;
  }
  IdWinsock::getaddrinfo.store(getaddrinfo);
  IdWinsock::getnameinfo.store(getnameinfo);
  IdWinsock::freeaddrinfo.store(freeaddrinfo);
  gAddressInfoAvailable.store(true);
}

void UnbindAddressInfoFunctions() {
  if (!AddressInfoPlatform()) return;
  // One atomic exchange, so that of several callers only one releases it.
  if (const HMODULE library = gAddressInfoLibrary.exchange(nullptr)) FreeLibrary(library);
  gAddressInfoAvailable.store(false);
  IdWinsock::getaddrinfo.store(nullptr);
  IdWinsock::getnameinfo.store(nullptr);
  IdWinsock::freeaddrinfo.store(nullptr);
}

bool AddressInfoAvailable() { return gAddressInfoAvailable.load(); }

int AddressInfoErrorToSocketError(int code) {
  switch (code) {
    case 1: return 0;                      // EAI_ADDRFAMILY
    case 2: return Id_WSATRY_AGAIN;           // EAI_AGAIN
    case 3: return Id_WSAEINVAL;              // EAI_BADFLAGS
    case 4: return Id_WSANO_RECOVERY;         // EAI_FAIL
    case 5: return Id_WSAEAFNOSUPPORT;        // EAI_FAMILY
    case 6: return Id_WSA_NOT_ENOUGH_MEMORY;  // EAI_MEMORY
    case 7: return Id_WSANO_DATA;             // EAI_NODATA
    case 8: return Id_WSAHOST_NOT_FOUND;      // EAI_NONAME
    case 9: return Id_WSATYPE_NOT_FOUND;      // EAI_SERVICE
    case 10: return Id_WSAESOCKTNOSUPPORT;    // EAI_SOCKTYPE
    case 11: EOSError::RaiseLastOSError(); // EAI_SYSTEM
    default: return code;
  }
}
