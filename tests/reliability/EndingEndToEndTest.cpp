// How the built tool ends when its surroundings work against it: a stop is
// obeyed whatever the tool is doing (a write that cannot go on, a report that
// cannot be written, two signals at once), a thread limit gives the banner
// and a report that says what could not start, and closed standard
// descriptors stay out of the probe's way.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "LoopbackPeers.h"
#include "ToolUnderTest.h"

namespace {

using namespace std::chrono_literals;
using namespace vantick::testing;

const std::string kHead = ToolHead();
// The exit code of a tool that was stopped while its standard output took
// nothing.
constexpr int kStoppedWhileOutputBlocked = 3;

double Seconds(RunnerClock::duration span) { return std::chrono::duration<double>(span).count(); }

bool IsExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The time from the stop request to the end: a refused probe takes no time,
// so anything near the kill limit means that the stop was not obeyed.
void ExpectEndedSoonAfterTheStop(const ProcessResult& result) {
  ASSERT_TRUE(result.stopRequested) << result.Describe();
  EXPECT_FALSE(result.killed) << result.Describe();
  EXPECT_LT(Seconds(result.ended - *result.stopRequested), 5.0) << result.Describe();
}

TEST(StopWhileOutputIsBlocked, EndsTheToolAtOnceWithoutTheLineItCouldNotWrite) {
  RefusedPort refused;
  for (const bool terminate : {true, false}) {
    SCOPED_TRACE(terminate ? "SIGTERM" : "SIGINT");
    ProcessOptions options;
    options.arguments = {"127.0.0.1", std::to_string(refused.Port())};
    // Nobody reads the output until the tool has ended: the pipe fills up
    // and the tool's write waits; the stop comes while it waits.
    options.output = StreamSetup::StalledPipe;
    options.interruptWhenOutputStalls = true;
    options.terminateInsteadOfInterrupt = terminate;
    const ProcessResult result = RunTool(options);
    ExpectEndedSoonAfterTheStop(result);
    EXPECT_EQ(result.exitCode, kStoppedWhileOutputBlocked) << result.Describe();
    EXPECT_EQ(result.errorOutput, "");
    // Whole lines only, the banner first; "BYE" finds the pipe as full as
    // the line before it did.
    EXPECT_TRUE(result.output.starts_with(kToolBanner + "\n")) << result.Describe();
    EXPECT_TRUE(result.output.ends_with("\n")) << result.Describe();
    EXPECT_EQ(CountOccurrences(result.output, "BYE"), 0u) << result.Describe();
    const std::vector<std::string> lines = result.Lines();
    for (std::size_t i = 2; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i], i % 2 == 0 ? "Socket Error # 10061" : "Connection refused.") << "line " << i;
    }
  }
}

TEST(StopWhileTheReportIsBlocked, EndsTheToolWithTheFailuresExitCode) {
  RefusedPort refused;
  for (const bool terminate : {true, false}) {
    SCOPED_TRACE(terminate ? "SIGTERM" : "SIGINT");
    ProcessOptions options;
    options.arguments = {"127.0.0.1", std::to_string(refused.Port())};
    // The banner fails ("No space left on device"), and the report of that
    // failure meets a full pipe that nobody reads.
    options.output = StreamSetup::FullDevice;
    options.errorOutput = StreamSetup::FullPipe;
    options.interruptAfter = 700ms;
    options.terminateInsteadOfInterrupt = terminate;
    const ProcessResult result = RunTool(options);
    ExpectEndedSoonAfterTheStop(result);
    EXPECT_EQ(result.exitCode, 1) << result.Describe();
    EXPECT_EQ(result.errorOutput, "") << "the report is dropped whole";
  }
}

// GNU timeout sends its signal to the tool and then to its own process
// group, which holds the tool too: two signals microseconds apart.
TEST(StopByTimeout, AnInterruptFromTimeoutEndsWithByeAndExitCode0) {
  const std::string timeout = "/usr/bin/timeout";
  if (!IsExecutable(timeout)) GTEST_SKIP() << timeout << " is not here";
  LoopbackPeer listener(PeerBehaviour::Silent);
  RefusedPort refused;
  // The stop comes during a one-second pause after a reply, or among probes
  // of a refused port spaced 125 ms apart.
  const std::vector<std::uint16_t> ports = {listener.Port(), refused.Port()};
  constexpr int kRunsAtOnce = 4;
  for (const std::uint16_t port : ports) {
    SCOPED_TRACE("port " + std::to_string(port));
    std::vector<std::future<ProcessResult>> runs;
    for (int i = 0; i < kRunsAtOnce; ++i) {
      runs.push_back(std::async(std::launch::async, [&timeout, port] {
        ProcessOptions options;
        options.arguments = {"-k", "10", "-s", "INT", "--preserve-status", "1", ToolPath(), "127.0.0.1",
                             std::to_string(port)};
        return RunProcess(timeout, options);
      }));
    }
    for (auto& run : runs) {
      const ProcessResult result = run.get();
      EXPECT_EQ(result.exitCode, 0) << result.Describe();
      EXPECT_TRUE(result.output.starts_with(kHead)) << result.Describe();
      EXPECT_TRUE(result.output.ends_with("\nBYE\n")) << result.Describe();
      EXPECT_EQ(result.errorOutput, "");
    }
  }
}

struct ThreadLimitCase {
  std::vector<std::string> arguments;
  std::string output;
  std::string reportPattern;  // empty: no report
  int exitCode;
};

TEST(ThreadLimit, TheBannerComesFirstAndTheReportSaysWhatCouldNotStart) {
  // A limit of one process for the user leaves no room for a thread, but
  // binds only a user without the privilege to pass it.
  const std::string prlimit = "/usr/bin/prlimit";
  if (!IsExecutable(prlimit)) GTEST_SKIP() << prlimit << " is not here";
  std::vector<std::string> command;
  if (::geteuid() == 0) {
    const std::string setpriv = "/usr/bin/setpriv";
    const passwd* nobody = ::getpwnam("nobody");
    if (!IsExecutable(setpriv) || nobody == nullptr) {
      GTEST_SKIP() << "running as root, and no unprivileged user to run the tool as (needs " << setpriv
                   << " and the user nobody)";
    }
    command = {setpriv, "--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
               "--clear-groups"};
  }
  // LeakSanitizer, in a build that has it, needs a thread of its own at exit.
  const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
  command.insert(command.end(),
                 {"/usr/bin/env", std::string("ASAN_OPTIONS=") + (sanitizerOptions ? sanitizerOptions : "") +
                                      ":detect_leaks=0",
                  prlimit, "--nproc=1:1", ToolPath()});

  RefusedPort refused;
  const std::vector<ThreadLimitCase> cases = {
      {{"127.0.0.1", std::to_string(refused.Port())},
       kHead,
       "Exception EThread in module vantick at [0-9A-F]{8}\\.\nThread creation error: Resource temporarily "
       "unavailable\\.\n\n",
       1},
      // The prober service starts its threads before it says that it serves.
      {{"--serve", "127.0.0.1:0"},
       kHead,
       "Exception EThread in module vantick at [0-9A-F]{8}\\.\nThread creation error: Resource temporarily "
       "unavailable\\.\n\n",
       1},
      // Nothing to probe: nothing to start.
      {{}, kHead + "use \"vantick <ip> <port>\"\n", "", 0},
  };
  for (const ThreadLimitCase& c : cases) {
    ProcessOptions options;
    options.arguments.assign(command.begin() + 1, command.end());
    options.arguments.insert(options.arguments.end(), c.arguments.begin(), c.arguments.end());
    options.killAfter = 10s;
    const ProcessResult result = RunProcess(command.front(), options);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.Describe();
    EXPECT_EQ(result.output, c.output) << result.Describe();
    if (c.reportPattern.empty()) {
      EXPECT_EQ(result.errorOutput, "");
    } else {
      EXPECT_TRUE(std::regex_match(result.errorOutput, std::regex(c.reportPattern))) << result.Describe();
    }
  }
}

struct ClosedDescriptorCase {
  const char* name;
  bool inputClosed;
  StreamSetup errorOutput;
};

TEST(ClosedStandardDescriptors, AreHeldOpenSoThatNoProbeSocketTakesTheirPlace) {
  LoopbackPeer peer(PeerBehaviour::NeverAnswers);
  const std::vector<ClosedDescriptorCase> cases = {
      {"standard error closed", false, StreamSetup::Closed},
      {"standard input closed", true, StreamSetup::Pipe},
      {"both closed", true, StreamSetup::Closed},
  };
  for (const ClosedDescriptorCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.arguments = {"127.0.0.1", std::to_string(peer.Port())};
    options.inputClosed = c.inputClosed;
    options.errorOutput = c.errorOutput;
    // The look comes during the first probe, whose socket lives for its
    // 2000 ms wait; without care it would be descriptor 0 or 2.
    options.interruptWhenOutput = ProcessOptions::OutputTrigger{kHead, 1, 300ms};
    std::string input;
    std::string error;
    options.beforeStop = [&input, &error](long processId) {
      const auto target = [processId](int descriptor) {
        const std::string link = "/proc/" + std::to_string(processId) + "/fd/" + std::to_string(descriptor);
        char path[256] = {};
        const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
        return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string("(not open)");
      };
      input = target(0);
      error = target(2);
    };
    const ProcessResult result = RunTool(options);
    ASSERT_TRUE(result.stopRequested) << result.Describe();
    if (c.inputClosed) {
      EXPECT_EQ(input, "/dev/null");
    }
    if (c.errorOutput == StreamSetup::Closed) {
      EXPECT_EQ(error, "/dev/null");
    }
    EXPECT_EQ(result.exitCode, 0) << result.Describe();
    EXPECT_EQ(result.output, kHead + "Connect timed out.\nBYE\n") << result.Describe();
  }
}

TEST(ClosedStandardDescriptors, AClosedOutputStillEndsWithTheReport) {
  ProcessOptions options;
  options.arguments = {"127.0.0.1", "80"};
  options.output = StreamSetup::Closed;
  const ProcessResult result = RunTool(options);
  EXPECT_EQ(result.exitCode, 1) << result.Describe();
  EXPECT_TRUE(result.errorOutput.starts_with("Exception EOSError in module vantick at ")) << result.Describe();
  EXPECT_NE(result.errorOutput.find("Bad file descriptor"), std::string::npos) << result.Describe();
}

}  // namespace
