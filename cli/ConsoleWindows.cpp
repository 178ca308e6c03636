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
// part of its chunk unseen, so a chunk is no larger than a pipe's buffer
// commonly is.
constexpr std::size_t kChunkBytes = 4096;

// Writes every byte straight to the handle: no run-time buffer holds a line
// back, and no text mode changes a byte. False with the system's last error
// when it refuses. `written` counts what the handle took, also on failure.
bool WriteAll(HANDLE handle, std::string_view bytes, std::size_t& written) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  while (written < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, kChunkBytes));
    DWORD taken = 0;
    const BOOL ok = WriteFile(handle, bytes.data() + written, chunk, &taken, nullptr);
    written += taken;
    if (!ok) return false;
  }
  return true;
}

// Set at the first stop request of the StopSignal in force, cleared when one
// is made or ended. Never closed, so that a writer may wait on it whatever
// the life of the StopSignal; null when it could not be made.
HANDLE StopEvent() {
  static const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return event;
}

bool StopIsRequested(HANDLE stop) { return stop != nullptr && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0; }

// How long a write may still take once a stop has been requested: the
// POSIX side writes only what the output takes at once; here the writing
// thread needs a moment to be scheduled.
constexpr DWORD kWriteAfterStopMs = 100;
// How long a cancelled write is given to end, asked again and again: a
// cancel that comes before the write has begun finds nothing to cancel.
constexpr DWORD kCancelLimitMs = 2000;
constexpr DWORD kCancelRetryMs = 20;

struct WriteResult {
  enum class End { Complete, Stopped, Failed } end;
  std::size_t written;  // bytes the handle took
  DWORD error;          // for Failed
};

// One thread that makes the writes, which on a pipe nobody reads wait for
// good, so that the asking thread can stop waiting at a stop request and
// cancel the write (CancelSynchronousIo). Started by the first line and
// never ended: a write that would not be cancelled may hold it, and the end
// of the process ends it.
class Writer {
 public:
  // Null when no thread could be started; the writes then wait as they
  // always did.
  static Writer* Instance() {
    static Writer* const writer = Start();
    return writer;
  }

  WriteResult Write(HANDLE handle, std::string_view bytes) {
    std::lock_guard<std::mutex> oneAtATime(callers_);
    const HANDLE stop = StopEvent();
    if (stuck_) {
      // The output still has not taken the line that was given up; this
      // one waits behind it, so it goes no better.
      if (WaitForSingleObject(done_, 0) != WAIT_OBJECT_0) return {WriteResult::End::Stopped, 0, 0};
      stuck_ = false;
    }
    handle_ = handle;
    bytes_ = bytes;
    written_.store(0, std::memory_order_relaxed);
    giveUp_.store(false, std::memory_order_relaxed);
    SetEvent(work_);
    bool ended = false;
    if (stop == nullptr) {
      ended = WaitForSingleObject(done_, INFINITE) == WAIT_OBJECT_0;
    } else if (!StopIsRequested(stop)) {
      const HANDLE either[2] = {done_, stop};
      ended = WaitForMultipleObjects(2, either, FALSE, INFINITE) == WAIT_OBJECT_0;
    }
    if (!ended) ended = WaitForSingleObject(done_, kWriteAfterStopMs) == WAIT_OBJECT_0;
    if (!ended) {
      // No further chunk; the one under way is cancelled.
      giveUp_.store(true, std::memory_order_relaxed);
      for (DWORD waited = 0; !ended && waited < kCancelLimitMs; waited += kCancelRetryMs) {
        CancelSynchronousIo(thread_);
        ended = WaitForSingleObject(done_, kCancelRetryMs) == WAIT_OBJECT_0;
      }
    }
    const std::size_t written = written_.load(std::memory_order_relaxed);
    if (!ended) {
      stuck_ = true;
      return {WriteResult::End::Stopped, written, 0};
    }
    if (written == bytes.size()) return {WriteResult::End::Complete, written, 0};
    if (giveUp_.load(std::memory_order_relaxed) || error_ == ERROR_OPERATION_ABORTED) {
      return {WriteResult::End::Stopped, written, 0};
    }
    return {WriteResult::End::Failed, written, error_};
  }

 private:
  Writer() = default;

  static Writer* Start() {
    auto* writer = new Writer;
    writer->work_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    writer->done_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (writer->work_ != nullptr && writer->done_ != nullptr) {
      writer->thread_ = CreateThread(nullptr, 0, &Writer::Run, writer, 0, nullptr);
    }
    if (writer->thread_ != nullptr) return writer;
    if (writer->work_ != nullptr) CloseHandle(writer->work_);
    if (writer->done_ != nullptr) CloseHandle(writer->done_);
    delete writer;
    return nullptr;
  }

  static DWORD WINAPI Run(void* self) {
    static_cast<Writer*>(self)->Serve();
    return 0;
  }

  // The events order the job's fields: set before work_, read after done_.
  void Serve() {
    while (WaitForSingleObject(work_, INFINITE) == WAIT_OBJECT_0) {
      error_ = 0;
      std::size_t written = 0;
      if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) {
        error_ = ERROR_INVALID_HANDLE;
      }
      while (error_ == 0 && written < bytes_.size() && !giveUp_.load(std::memory_order_relaxed)) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes_.size() - written, kChunkBytes));
        DWORD taken = 0;
        const BOOL ok = WriteFile(handle_, bytes_.data() + written, chunk, &taken, nullptr);
        written += taken;
        written_.store(written, std::memory_order_relaxed);
        if (!ok) error_ = GetLastError();
      }
      SetEvent(done_);
    }
  }

  std::mutex callers_;
  HANDLE thread_ = nullptr;
  HANDLE work_ = nullptr;  // a job waits
  HANDLE done_ = nullptr;  // the job has ended
  HANDLE handle_ = nullptr;
  std::string_view bytes_;
  DWORD error_ = 0;
  std::atomic<std::size_t> written_{0};
  std::atomic<bool> giveUp_{false};
  // Under callers_: a given-up write that was not cancelled still waits.
  bool stuck_ = false;
};

// Writes every byte, waiting while the handle takes nothing, but not past
// a stop request; once a stop is requested, the rest is given up.
WriteResult WriteUnlessStopped(HANDLE handle, std::string_view bytes) {
  if (Writer* writer = Writer::Instance()) return writer->Write(handle, bytes);
  std::size_t written = 0;
  if (WriteAll(handle, bytes, written)) return {WriteResult::End::Complete, written, 0};
  return {WriteResult::End::Failed, written, GetLastError()};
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
    if (const HANDLE stop = StopEvent()) SetEvent(stop);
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
  if (const HANDLE stop = StopEvent()) ResetEvent(stop);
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
  if (const HANDLE stop = StopEvent()) ResetEvent(stop);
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
