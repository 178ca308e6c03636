// Starting and watching a program on Windows.
//
// The stop request is the console's Ctrl-C (Ctrl-Break for the termination
// request), sent to every process of the test program's console. The test
// program itself takes both and ignores them; a child inherits neither
// handler, only the "ignore Ctrl-C" flag, which the tool clears for itself.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "ProcessRunner.h"

namespace vantick::testing {

namespace {

// The buffer of a stalled output pipe: one page.
constexpr DWORD kStalledPipeBytes = 4096;

BOOL WINAPI IgnoreStopEvents(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

// Console control events go to every process of a console, so the test
// program moves, once, to a console of its own, which only the programs it
// starts share: the event must not reach ctest or a shell. Under Wine this
// also gives a program without a terminal the console that the events need.
void EnsureOwnConsole() {
  static const bool ready = [] {
    FreeConsole();
    AllocConsole();
    SetConsoleCtrlHandler(&IgnoreStopEvents, TRUE);
    return true;
  }();
  (void)ready;
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": system error " + std::to_string(GetLastError()));
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE Get() const { return handle_; }
  HANDLE* Out() { return &handle_; }
  void Close() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// One argument quoted so that the child's argument splitting gives it back
// unchanged: backslashes double only before a quote, quotes are escaped.
std::string Quoted(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    return argument;
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

// What the two reader threads collect, under one lock.
struct Collected {
  std::mutex mutex;
  std::string output;
  std::string errorOutput;
  std::string partial;
  std::vector<TimedLine> outputLines;
  // When the first byte came, on either stream.
  std::optional<RunnerClock::time_point> firstOutput;
};

void ReadAll(HANDLE pipe, Collected& collected, bool isOutput, const ProcessOptions& options) {
  char buffer[4096];
  DWORD count = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) {
    const RunnerClock::time_point now = RunnerClock::now();
    std::lock_guard<std::mutex> lock(collected.mutex);
    if (!collected.firstOutput) collected.firstOutput = now;
    if (!isOutput) {
      collected.errorOutput.append(buffer, count);
      continue;
    }
    collected.output.append(buffer, count);
    collected.partial.append(buffer, count);
    for (std::size_t end = collected.partial.find('\n'); end != std::string::npos;
         end = collected.partial.find('\n')) {
      collected.outputLines.push_back({collected.partial.substr(0, end), now});
      if (options.onOutputLine) options.onOutputLine(collected.outputLines.back().text);
      collected.partial.erase(0, end + 1);
    }
  }
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const ProcessOptions& options) {
  const bool stalledOutput = options.output == StreamSetup::StalledPipe;
  if ((options.output != StreamSetup::Pipe && !stalledOutput) || options.errorOutput != StreamSetup::Pipe ||
      options.inputClosed || (options.interruptWhenOutputStalls && !stalledOutput) || options.beforeStop) {
    throw std::runtime_error("the Windows runner gives the program pipes, or a stalled output pipe, and nothing else");
  }
  EnsureOwnConsole();

  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  Handle outRead, outWrite, errRead, errWrite;
  // A stalled output is a pipe of one page that is read only once the
  // program has ended.
  if (!CreatePipe(outRead.Out(), outWrite.Out(), &inheritable, stalledOutput ? kStalledPipeBytes : 0)) Fail("CreatePipe");
  if (!CreatePipe(errRead.Out(), errWrite.Out(), &inheritable, 0)) Fail("CreatePipe");
  SetHandleInformation(outRead.Get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead.Get(), HANDLE_FLAG_INHERIT, 0);
  Handle input(CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, 0, nullptr));
  if (input.Get() == INVALID_HANDLE_VALUE) Fail("CreateFile(NUL)");

  std::string commandLine = Quoted(program);
  for (const auto& argument : options.arguments) commandLine += " " + Quoted(argument);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.Get();
  startup.hStdOutput = outWrite.Get();
  startup.hStdError = errWrite.Get();
  PROCESS_INFORMATION process{};

  ProcessResult result;
  // Wine's process creation now and then fails with ERROR_INTERNAL_ERROR
  // before the program runs at all; that is the harness's trouble, not
  // the program's, so the start is tried again a few times.
  for (int attempt = 1;; ++attempt) {
    result.started = RunnerClock::now();
    if (CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &process)) {
      break;
    }
    if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 3) Fail("cannot start " + program);
    Sleep(100);
  }
  Handle processHandle(process.hProcess);
  Handle threadHandle(process.hThread);
  outWrite.Close();
  errWrite.Close();
  input.Close();

  Collected collected;
  std::thread outReader;
  if (!stalledOutput) outReader = std::thread([&] { ReadAll(outRead.Get(), collected, true, options); });
  std::thread errReader([&] { ReadAll(errRead.Get(), collected, false, options); });

  const RunnerClock::time_point killAt = result.started + options.killAfter;
  std::optional<RunnerClock::time_point> stopAt;
  const DWORD stopEvent = options.terminateInsteadOfInterrupt ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
  DWORD stopFailure = ERROR_SUCCESS;
  // When the stop is asked for again; never when it is not to be.
  RunnerClock::time_point repeatAt = RunnerClock::time_point::max();

  // What the stalled output held at the last look, and since when.
  DWORD stalledBytes = 0;
  RunnerClock::time_point stalledSince = result.started;

  while (WaitForSingleObject(processHandle.Get(), 5) == WAIT_TIMEOUT) {
    const RunnerClock::time_point now = RunnerClock::now();
    // A program of a new process group starts out ignoring Ctrl-C and takes
    // it only once it has set its handler, which the tool does before it
    // writes anything. Under Wine on a busy machine that can take seconds,
    // and a stop sent before it would be lost; so the time runs from the
    // first byte the program writes.
    if (options.interruptAfter && !stopAt) {
      std::optional<RunnerClock::time_point> firstOutput;
      {
        std::lock_guard<std::mutex> lock(collected.mutex);
        firstOutput = collected.firstOutput;
      }
      DWORD pending = 0;
      if (!firstOutput && stalledOutput && PeekNamedPipe(outRead.Get(), nullptr, 0, nullptr, &pending, nullptr) &&
          pending > 0) {
        std::lock_guard<std::mutex> lock(collected.mutex);
        collected.firstOutput = now;
        firstOutput = now;
      }
      if (firstOutput) stopAt = *firstOutput + *options.interruptAfter;
    }
    if (options.interruptWhenOutputStalls && !stopAt) {
      DWORD pending = 0;
      PeekNamedPipe(outRead.Get(), nullptr, 0, nullptr, &pending, nullptr);
      if (pending != stalledBytes) {
        stalledBytes = pending;
        stalledSince = now;
      } else if (pending >= kStalledPipeBytes / 2 && now - stalledSince >= std::chrono::milliseconds(500)) {
        // Half a page at least: under Wine on a busy machine a program that
        // is only slow to start can leave its banner alone for that long.
        stopAt = now;
      }
    }
    if (options.interruptWhenOutput && !stopAt) {
      std::lock_guard<std::mutex> lock(collected.mutex);
      if (CountOccurrences(collected.output, options.interruptWhenOutput->text) >=
          static_cast<std::size_t>(options.interruptWhenOutput->occurrence)) {
        stopAt = now + options.interruptWhenOutput->delay;
      }
    }
    if (!result.stopRequested && stopAt && now >= *stopAt) {
      result.stopRequested = now;
      if (options.repeatStopAfter) repeatAt = now + *options.repeatStopAfter;
      if (!GenerateConsoleCtrlEvent(stopEvent, 0)) {
        stopFailure = GetLastError();
        TerminateProcess(processHandle.Get(), 1);
        result.killed = true;
      }
    }
    if (now >= repeatAt && !result.killed) {
      repeatAt = RunnerClock::time_point::max();
      if (!GenerateConsoleCtrlEvent(stopEvent, 0)) stopFailure = GetLastError();
    }
    if (now >= killAt && !result.killed) {
      TerminateProcess(processHandle.Get(), 1);
      result.killed = true;
    }
  }
  // The program has ended and closed its end: the pipe reads to its end.
  if (stalledOutput) ReadAll(outRead.Get(), collected, true, options);
  if (outReader.joinable()) outReader.join();
  errReader.join();
  result.ended = RunnerClock::now();
  if (stopFailure != ERROR_SUCCESS) {
    throw std::runtime_error("cannot send the stop request: system error " +
                             std::to_string(stopFailure));
  }

  DWORD exitCode = 0;
  if (!result.killed && GetExitCodeProcess(processHandle.Get(), &exitCode)) {
    result.exitCode = static_cast<int>(exitCode);
  }
  result.output = std::move(collected.output);
  result.errorOutput = std::move(collected.errorOutput);
  result.outputLines = std::move(collected.outputLines);
  return result;
}

}  // namespace vantick::testing
