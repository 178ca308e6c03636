// The console layer's Windows-only behaviour: the OEM code page of the
// failure report, the offset of an address within the program image, and a
// line that meets a standard output that takes nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "Console.h"
#include "ConsoleTestSeam.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantick::console::LineOutcome;

// Reads from `pipe` until `count` bytes have come, or the pipe ends.
std::string ReadBytes(HANDLE pipe, std::size_t count) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < count) {
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(sizeof buffer, count - bytes.size()));
    if (!ReadFile(pipe, buffer, wanted, &got, nullptr) || got == 0) break;
    bytes.append(buffer, got);
  }
  return bytes;
}

// What the pipe holds now, without waiting for more.
std::string ReadWhatIsThere(HANDLE pipe) {
  DWORD available = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return "(the pipe cannot be read)";
  return ReadBytes(pipe, available);
}

// A write to a pipe that nobody reads waits in WriteFile; a stop request
// must end that wait as it does on POSIX systems. The pipe is held full by
// a block far larger than its buffer, which a thread of its own is writing,
// so every line written after it waits.
TEST(ConsoleWriteLine, GivesUpTheLineAtAStopWhileTheOutputTakesNothing) {
  ASSERT_TRUE(console_test::PrepareStopRequests());
  vantick::console::StopSignal stop;
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 4096));
  const std::string filler(1 << 20, 'f');
  std::thread filling([write, &filler] {
    DWORD written = 0;
    WriteFile(write, filler.data(), static_cast<DWORD>(filler.size()), &written, nullptr);
  });
  // The block must be in the pipe before the line comes.
  DWORD available = 0;
  for (int look = 0; look < 1000 && available == 0; ++look) {
    std::this_thread::sleep_for(10ms);
    PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr);
  }
  // Standard output leads into the pipe only between here and the restore
  // below: every check comes after, where its failure can be read.
  const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, write);
  const auto start = Clock::now();
  std::thread stopper([] {
    std::this_thread::sleep_for(200ms);
    console_test::SendStopRequest();
  });
  const LineOutcome second = vantick::console::WriteLine("second");
  const auto secondTook = Clock::now() - start;
  stopper.join();
  // After the stop, a line that does not go at once is dropped at once.
  const auto again = Clock::now();
  const LineOutcome bye = vantick::console::WriteLine("BYE");
  const auto byeTook = Clock::now() - again;
  // The reader comes back: the block arrives whole, and nothing of the
  // lines that were given up follows it.
  const std::string drained = ReadBytes(read, filler.size());
  filling.join();
  const std::string leftOver = ReadWhatIsThere(read);
  // With room again, a line goes out whole.
  const LineOutcome byeWithRoom = vantick::console::WriteLine("BYE");
  const std::string byeWritten = ReadWhatIsThere(read);
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(write);
  CloseHandle(read);

  ASSERT_GT(available, 0u) << "the block never reached the pipe";
  EXPECT_EQ(second, LineOutcome::DroppedAtStop);
  EXPECT_GE(secondTook, 150ms) << "the line waited for room until the stop";
  EXPECT_LT(secondTook, 10s);
  EXPECT_TRUE(stop.Requested());
  EXPECT_EQ(bye, LineOutcome::DroppedAtStop);
  EXPECT_LT(byeTook, 5s);
  EXPECT_EQ(drained.size(), filler.size());
  EXPECT_TRUE(drained == filler) << "the block came back changed";
  EXPECT_EQ(leftOver, "");
  EXPECT_EQ(byeWithRoom, LineOutcome::Written);
  EXPECT_EQ(byeWritten, "BYE\r\n");
}

// A pipe of one page that a block far larger than its buffer, written by a
// thread of its own, keeps full until Drain reads the block back.
class FullPipe {
 public:
  FullPipe() : filler_(1 << 20, 'f') {
    if (!CreatePipe(&read_, &write_, nullptr, 4096)) return;
    filling_ = std::thread([this] {
      DWORD written = 0;
      WriteFile(write_, filler_.data(), static_cast<DWORD>(filler_.size()), &written, nullptr);
    });
    // The block must be in the pipe before a line comes.
    for (int look = 0; look < 1000 && !Holds(); ++look) std::this_thread::sleep_for(10ms);
  }
  ~FullPipe() {
    if (filling_.joinable()) {
      CloseHandle(read_);
      read_ = nullptr;
      filling_.join();
    }
    if (write_ != nullptr) CloseHandle(write_);
    if (read_ != nullptr) CloseHandle(read_);
  }
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;

  bool Holds() const {
    DWORD available = 0;
    return read_ != nullptr && PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr) && available > 0;
  }
  HANDLE WriteEnd() const { return write_; }

  // Reads the block back; true when it came whole and unchanged.
  bool Drain() {
    const std::string drained = ReadBytes(read_, filler_.size());
    filling_.join();
    return drained == filler_;
  }
  // What follows the block, as far as it has come.
  std::string Rest() const { return ReadWhatIsThere(read_); }

 private:
  std::string filler_;
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
  std::thread filling_;
};

// A failure report meets a standard error that takes nothing: it waits
// until the stop and is then given up, as a line of standard output is.
TEST(ConsoleWriteErrorLine, GivesUpTheReportAtAStopWhileStandardErrorTakesNothing) {
  ASSERT_TRUE(console_test::PrepareStopRequests());
  vantick::console::StopSignal stop;
  FullPipe pipe;
  ASSERT_TRUE(pipe.Holds()) << "the block never reached the pipe";
  // Standard error leads into the pipe only until the restore below: every
  // check comes after.
  const HANDLE saved = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, pipe.WriteEnd());
  const auto start = Clock::now();
  std::thread stopper([] {
    std::this_thread::sleep_for(200ms);
    console_test::SendStopRequest();
  });
  vantick::console::WriteErrorLine("report");
  const auto took = Clock::now() - start;
  stopper.join();
  const bool whole = pipe.Drain();
  const std::string rest = pipe.Rest();
  vantick::console::WriteErrorLine("again");
  const std::string again = pipe.Rest();
  SetStdHandle(STD_ERROR_HANDLE, saved);

  EXPECT_GE(took, 150ms) << "the report waited for room until the stop";
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(whole) << "the block came back changed";
  EXPECT_EQ(rest, "");
  EXPECT_EQ(again, "again\r\n");
}

// Without a stop a line waits for room as long as it takes, also with a
// StopSignal in force, and then goes out whole after what came before it.
TEST(ConsoleWriteLine, WaitsForRoomAsLongAsNoStopIsRequested) {
  ASSERT_TRUE(console_test::PrepareStopRequests());
  vantick::console::StopSignal stop;
  FullPipe pipe;
  ASSERT_TRUE(pipe.Holds()) << "the block never reached the pipe";
  const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, pipe.WriteEnd());
  const auto start = Clock::now();
  bool whole = false;
  std::thread reader([&pipe, &whole] {
    std::this_thread::sleep_for(500ms);
    whole = pipe.Drain();
  });
  const LineOutcome outcome = vantick::console::WriteLine("late");
  const auto took = Clock::now() - start;
  reader.join();
  const std::string rest = pipe.Rest();
  SetStdHandle(STD_OUTPUT_HANDLE, saved);

  EXPECT_EQ(outcome, LineOutcome::Written);
  EXPECT_GE(took, 400ms) << "the line went out before the pipe had room";
  EXPECT_TRUE(whole) << "the block came back changed";
  EXPECT_EQ(rest, "late\r\n");
  EXPECT_FALSE(stop.Requested());
}

TEST(ConsoleWriteErrorLine, ConvertsFromTheAnsiToTheOemCodePage) {
  if (GetACP() != 1252 || GetOEMCP() != 437) {
    GTEST_SKIP() << "the code pages here are " << GetACP() << " and " << GetOEMCP();
  }
  console_test::CapturedStream error(console_test::StandardStream::Error);
  // 'é' and '£' in Windows-1252; in code page 437 they are 0x82 and 0x9C.
  vantick::console::WriteErrorLine("caf\xE9 \xA3");
  EXPECT_EQ(error.Finish(), "caf\x82 \x9C\r\n");
}

TEST(ConsoleCodeOffset, IsTheOffsetWithinTheProgramImage) {
  const auto base = reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr));
  const auto address = reinterpret_cast<std::uintptr_t>(&vantick::console::ModuleFileName);
  EXPECT_EQ(vantick::console::CodeOffset(address), static_cast<std::uint32_t>(address - base));
  EXPECT_LT(vantick::console::CodeOffset(address), 0x10000000u);
}

}  // namespace
