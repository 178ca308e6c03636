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

// The most that one WriteFile is given: a cancelled write may have taken
// part of its chunk without saying so, so a chunk is no larger than a
// pipe's buffer commonly is.
constexpr std::size_t kChunkBytes = 4096;

// How long a write may still wait once a stop has been requested: a pipe
// with room takes a line at once; one without room is given up.
constexpr auto kWriteAfterStop = std::chrono::milliseconds(50);

// How often the canceller looks at the writes under way once a stop has
// been requested.
constexpr DWORD kCancelLookMs = 10;

// A write of this process that may wait in WriteFile, on its writer's
// stack, in the list below for as long as it lasts.
struct WriteUnderWay {
  DWORD threadId = 0;
  std::chrono::steady_clock::time_point since;
  WriteUnderWay* next = nullptr;
};

// What the writers and the stop share. A line is written on the thread that
// has it, with no hand-off to another thread: a hand-off costs each line two
// events and two thread switches (under Wine, trips to the wine server),
// and it puts the line's bytes in another thread's hands. Instead a write
// enters the list for the time that it may wait, and once a stop is
// requested, a canceller thread ends with CancelSynchronousIo every write
// that has waited past kWriteAfterStop. An uncontended critical section
// costs no system call, so before a stop a line costs what it always did.
struct WriteStop {
  CRITICAL_SECTION lock;
  // Under the lock.
  WriteUnderWay* writes = nullptr;
  bool stopped = false;
  std::chrono::steady_clock::time_point stoppedAt;

  WriteStop() { InitializeCriticalSection(&lock); }
};

// Never destroyed: a write or a late console event may use it while the
// process ends.
WriteStop& Writes() {
  static WriteStop* const writes = new WriteStop;
  return *writes;
}

class WriteStopLock {
 public:
  WriteStopLock() { EnterCriticalSection(&Writes().lock); }
  ~WriteStopLock() { LeaveCriticalSection(&Writes().lock); }
  WriteStopLock(const WriteStopLock&) = delete;
  WriteStopLock& operator=(const WriteStopLock&) = delete;
};

// Puts a write in the list for its life.
class WriteEntry {
 public:
  WriteEntry() {
    entry_.threadId = GetCurrentThreadId();
    entry_.since = std::chrono::steady_clock::now();
    WriteStopLock locked;
    entry_.next = Writes().writes;
    Writes().writes = &entry_;
  }
  // Taken out under the lock, so that no cancel meant for this write can
  // reach a later call of the thread.
  ~WriteEntry() {
    WriteStopLock locked;
    for (WriteUnderWay** at = &Writes().writes; *at != nullptr; at = &(*at)->next) {
      if (*at == &entry_) {
        *at = entry_.next;
        break;
      }
    }
  }
  WriteEntry(const WriteEntry&) = delete;
  WriteEntry& operator=(const WriteEntry&) = delete;

 private:
  WriteUnderWay entry_;
};

bool WritesStopped() {
  WriteStopLock locked;
  return Writes().stopped;
}

// Cancels every write that has waited past kWriteAfterStop since it began
// or since the stop, whichever came later. A cancel that finds the thread
// between two WriteFile calls does nothing; the next look cancels again.
void CancelOverdueWrites() {
  const auto now = std::chrono::steady_clock::now();
  WriteStopLock locked;
  if (!Writes().stopped) return;
  for (const WriteUnderWay* write = Writes().writes; write != nullptr; write = write->next) {
    if (now - std::max(write->since, Writes().stoppedAt) < kWriteAfterStop) continue;
    const HANDLE thread = OpenThread(THREAD_TERMINATE, FALSE, write->threadId);
    if (thread == nullptr) continue;
    CancelSynchronousIo(thread);
    CloseHandle(thread);
  }
}

// The canceller: started by the first stop of a StopSignal and ended with
// it. It looks only while a stop is in force, which the tool soon ends.
struct Canceller {
  HANDLE thread = nullptr;
  HANDLE end = nullptr;
};

DWORD WINAPI RunCanceller(void* endEvent) {
  while (WaitForSingleObject(static_cast<HANDLE>(endEvent), kCancelLookMs) == WAIT_TIMEOUT) CancelOverdueWrites();
  return 0;
}

struct WriteResult {
  enum class End { Complete, Stopped, Failed } end;
  std::size_t written;  // bytes the handle took
  DWORD error;          // for Failed
};

// Writes every byte straight to the handle: no run-time buffer holds a line
// back, and no text mode changes a byte. While the handle takes nothing the
// write waits, but once a stop is requested it is given up after
// kWriteAfterStop (the canceller cancels it).
WriteResult WriteUnlessStopped(HANDLE handle, std::string_view bytes) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {WriteResult::End::Failed, 0, ERROR_INVALID_HANDLE};
  WriteEntry entry;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min(bytes.size() - written, kChunkBytes));
    DWORD taken = 0;
    const BOOL ok = WriteFile(handle, bytes.data() + written, chunk, &taken, nullptr);
    written += taken;
    if (ok) continue;
    const DWORD error = GetLastError();
    if (error == ERROR_OPERATION_ABORTED && WritesStopped()) return {WriteResult::End::Stopped, written, 0};
    return {WriteResult::End::Failed, written, error};
  }
  return {WriteResult::End::Complete, written, 0};
}

// Standard output ends inside a line whose rest was given up at a stop; the
// next line then starts on a line of its own.
std::atomic<bool> gOutputLineCut{false};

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

LineOutcome WriteLine(std::string_view text) {
  std::string line = WithLineEnd(text);
  if (gOutputLineCut.load(std::memory_order_relaxed)) line.insert(0, "\r\n");
  const WriteResult result = WriteUnlessStopped(GetStdHandle(STD_OUTPUT_HANDLE), line);
  switch (result.end) {
    case WriteResult::End::Complete:
      gOutputLineCut.store(false, std::memory_order_relaxed);
      return LineOutcome::Written;
    case WriteResult::End::Stopped:
      if (result.written > 0) gOutputLineCut.store(line[result.written - 1] != '\n', std::memory_order_relaxed);
      return LineOutcome::DroppedAtStop;
    case WriteResult::End::Failed:
      break;
  }
  SetLastError(result.error);
  EOSError::RaiseLastOSError();
}

void WriteErrorLine(std::string_view text) {
  const DWORD saved = GetLastError();
  WriteUnlessStopped(GetStdHandle(STD_ERROR_HANDLE), AnsiToOem(WithLineEnd(text)));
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
  // Under gActiveStopLock: started by the first stop.
  Canceller canceller;
};

std::mutex gActiveStopLock;
StopFlag* gActiveStop = nullptr;

// From now on every write is given up once it has waited kWriteAfterStop.
// Without a thread for the canceller, writes wait as they did before.
void StopWrites(Canceller& canceller) {
  {
    WriteStopLock locked;
    Writes().stopped = true;
    Writes().stoppedAt = std::chrono::steady_clock::now();
  }
  if (canceller.thread != nullptr) return;
  canceller.end = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (canceller.end == nullptr) return;
  canceller.thread = CreateThread(nullptr, 0, &RunCanceller, canceller.end, 0, nullptr);
  if (canceller.thread != nullptr) return;
  CloseHandle(canceller.end);
  canceller.end = nullptr;
}

void EndCanceller(Canceller& canceller) {
  if (canceller.thread == nullptr) return;
  SetEvent(canceller.end);
  WaitForSingleObject(canceller.thread, INFINITE);
  CloseHandle(canceller.thread);
  CloseHandle(canceller.end);
  canceller = {};
}

void AllowWrites() {
  WriteStopLock locked;
  Writes().stopped = false;
}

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
    StopWrites(flag.canceller);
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
  AllowWrites();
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
  {
    std::lock_guard<std::mutex> active(gActiveStopLock);
    gActiveStop = nullptr;
  }
  // No handler reaches the canceller any more.
  EndCanceller(state_->flag.canceller);
  AllowWrites();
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

// Windows has no request to read the configuration again; a service sees a
// changed file by its modification time.
struct ReloadSignal::State {};

ReloadSignal::ReloadSignal() = default;

ReloadSignal::~ReloadSignal() = default;

bool ReloadSignal::Requested() { return false; }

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
