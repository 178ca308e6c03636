// The console layer on Windows.
#include <windows.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "Console.h"
#include "Rtl/RtlException.h"

namespace vantick::console {

namespace {

// Lines end with CR LF here, which is also how a text marks its own line
// breaks, so the text goes out unchanged and the line gets its CR LF.
std::string WithLineEnd(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  return line;
}

// Writes every byte straight to the handle: no run-time buffer holds a line
// back, and no text mode changes a byte. False with the system's last error
// when it refuses.
bool WriteAll(HANDLE handle, std::string_view bytes) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// The report is composed in the system's ANSI code page; a console shows the
// OEM code page, so it is converted before it is written.
std::string AnsiToOem(std::string_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int wideLength = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
  if (wideLength <= 0) return std::string(text);
  std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), length, wide.data(), wideLength);
  const int oemLength =
      WideCharToMultiByte(CP_OEMCP, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
  if (oemLength <= 0) return std::string(text);
  std::string oem(static_cast<std::size_t>(oemLength), '\0');
  WideCharToMultiByte(CP_OEMCP, 0, wide.data(), wideLength, oem.data(), oemLength, nullptr,
                      nullptr);
  return oem;
}

std::string BaseName(std::string_view path) {
  const std::size_t separator = path.find_last_of("\\/");
  return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

}  // namespace

// A write that the output does not take waits here as long as the reader
// keeps it waiting; a line is never dropped.
LineOutcome WriteLine(std::string_view text) {
  if (!WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), WithLineEnd(text))) EOSError::RaiseLastOSError();
  return LineOutcome::Written;
}

void WriteErrorLine(std::string_view text) {
  const DWORD saved = GetLastError();
  WriteAll(GetStdHandle(STD_ERROR_HANDLE), AnsiToOem(WithLineEnd(text)));
  SetLastError(saved);
}

// Handles are not handed out by lowest free number, so a socket can never
// take the place of a missing standard handle; writes to one fail as before.
void EnsureStandardDescriptors() {}

// The system calls the console control handler on a thread of its own; the
// handler only raises the flag and wakes the waiting thread. It reaches the
// flag through a pointer that the destructor clears under the same lock, so
// a late call finds nothing instead of a destroyed object.
namespace {

struct StopFlag {
  std::atomic<bool> requested{false};
  std::mutex mutex;
  std::condition_variable changed;
  // Under the mutex: when the first stop came, and whether the loop has
  // taken it.
  std::chrono::steady_clock::time_point firstEvent;
  bool taken = false;
};

std::mutex gActiveStopLock;
StopFlag* gActiveStop = nullptr;

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard<std::mutex> active(gActiveStopLock);
  if (gActiveStop == nullptr) return FALSE;
  StopFlag& flag = *gActiveStop;
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(flag.mutex);
  if (!flag.requested.load(std::memory_order_acquire)) {
    flag.firstEvent = now;
    flag.requested.store(true, std::memory_order_release);
    lock.unlock();
    flag.changed.notify_all();
    return TRUE;
  }
  // A second stop a pause after the first, while the first is still
  // waiting, ends the process as the system's default handler would; here,
  // under the lock that taking the stop holds, so that no "BYE" is written
  // before this end.
  if (!flag.taken && now - flag.firstEvent >= kSecondStopPause) {
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  }
  return TRUE;
}

}  // namespace

struct StopSignal::State {
  StopFlag flag;
};

StopSignal::StopSignal() : state_(std::make_unique<State>()) {
  {
    std::lock_guard<std::mutex> active(gActiveStopLock);
    gActiveStop = &state_->flag;
  }
  // A process started in a new process group begins with Ctrl-C ignored;
  // the tool wants it.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
}

StopSignal::~StopSignal() {
  SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
  std::lock_guard<std::mutex> active(gActiveStopLock);
  gActiveStop = nullptr;
}

bool StopSignal::Requested() {
  StopFlag& flag = state_->flag;
  if (!flag.requested.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(flag.mutex);
  flag.taken = true;
  return true;
}

void StopSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  StopFlag& flag = state_->flag;
  std::unique_lock<std::mutex> lock(flag.mutex);
  flag.changed.wait_until(lock, deadline,
                          [&flag] { return flag.requested.load(std::memory_order_acquire); });
}

cli::CommandLine ProgramArguments(int, const char* const*) {
  // The C runtime's own split differs (only blank and tab separate, and it
  // has escapes); the tool splits the text it was started with.
  return cli::CommandLine::FromText(GetCommandLineA());
}

std::string ModuleFileName() {
  char path[MAX_PATH + 1] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return BaseName(std::string_view(path, length));
}

std::uint32_t CodeOffset(std::uintptr_t codeAddress) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(codeAddress), &module) ||
      module == nullptr) {
    return static_cast<std::uint32_t>(codeAddress);
  }
  return static_cast<std::uint32_t>(codeAddress - reinterpret_cast<std::uintptr_t>(module));
}

std::string NativeClassName(const std::type_info& type) {
  int status = 0;
  char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && readable != nullptr) ? readable : type.name();
  std::free(readable);
  return name;
}

}  // namespace vantick::console
