// The built tool as `vantick --serve` where Linux lets the test set the
// scene: a second stop signal while long probes are in flight, a request
// log into a pipe that nobody reads, and a reload request by SIGHUP.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "BackgroundProcess.h"
#include "HttpTestClient.h"
#include "LoopbackPeers.h"
#include "ProcessRunner.h"
#include "ServeTestSupport.h"

namespace {

using namespace vantick::testing;
using namespace std::chrono_literals;

struct SecondStopCase {
  const char* name;
  bool terminate;
  int exitCode;
};

TEST(ServeStopping, ASecondStopDuringLongProbesEndsTheServerAtOnce) {
  LoopbackPeer silentQueue(PeerBehaviour::NeverAnswers);
  const SecondStopCase cases[] = {
      {"two interrupts", false, 130},
      {"two termination requests", true, 143},
  };
  for (const SecondStopCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = UnusedLoopbackPort();
    std::future<HttpAnswer> longProbe;
    std::future<void> asking;
    ProcessOptions options;
    options.arguments = {"--serve", "127.0.0.1:" + std::to_string(port), "-v"};
    options.terminateInsteadOfInterrupt = c.terminate;
    // The first stop comes once a 60 s probe is in flight (the request log
    // shows the sign that the test sends then), the second 1 s later.
    options.interruptWhenOutput = ProcessOptions::OutputTrigger{"\"GET /stop-now\" 404", 1, 0ms};
    options.repeatStopAfter = 1000ms;
    options.killAfter = 30s;
    options.onOutputLine = [&](const std::string& line) {
      if (asking.valid() || line.find("Serving Prometheus probes") == std::string::npos) return;
      asking = std::async(std::launch::async, [&, port] {
        longProbe = std::async(std::launch::async, [&, port] {
          return Exchange(port, GetRequest("/probe?target=127.0.0.1:" + std::to_string(silentQueue.Port()) +
                                           "&timeout=60000"),
                          25s);
        });
        Eventually([&] {
          const HttpAnswer metrics = Get(port, "/metrics");
          return metrics.status == 200 && ParseExposition(metrics.body).at("vantick_probes_in_flight") == 1;
        });
        Get(port, "/stop-now");
      });
    };
    const ProcessResult result = RunProcess(VANTICK_BINARY, options);
    ASSERT_TRUE(asking.valid()) << result.Describe();
    asking.get();
    ASSERT_TRUE(longProbe.valid()) << result.Describe();
    // The long probe's connection ends with the process, unanswered.
    EXPECT_EQ(longProbe.get().status, 0);
    EXPECT_FALSE(result.killed) << result.Describe();
    EXPECT_EQ(result.exitCode, c.exitCode) << result.Describe();
    ASSERT_TRUE(result.stopRequested);
    // About 1 s after the first stop, far from the probe's 60 s; loose.
    EXPECT_LT(result.ended - *result.stopRequested, 8s) << result.Describe();
    EXPECT_EQ(result.output.find("BYE"), std::string::npos) << result.Describe();
  }
}

// The read end of a named pipe in a folder of its own, which the tool opens
// as its output; closed and removed at the end.
class NamedPipe {
 public:
  NamedPipe() {
    char folder[] = "/tmp/vantick-fifo-XXXXXX";
    if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = folder;
    path_ = folder_ + "/output";
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // Open before the writer, without waiting for it.
    read_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (read_ < 0) throw std::runtime_error("cannot open the named pipe");
  }
  ~NamedPipe() {
    ::close(read_);
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }
  const std::string& Path() const { return path_; }
  // Reads until the text holds `sign`, for at most 20 s.
  std::string ReadUntil(const std::string& sign) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (text.find(sign) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd readable{read_, POLLIN, 0};
      ::poll(&readable, 1, 100);
      char buffer[4096];
      const ssize_t count = ::read(read_, buffer, sizeof buffer);
      if (count > 0) text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
  }
  // Makes the pipe hold `bytes` at most.
  void Shrink(int bytes) { ::fcntl(read_, F_SETPIPE_SZ, bytes); }

 private:
  std::string folder_;
  std::string path_;
  int read_ = -1;
};

TEST(ServeRequestLog, IntoAPipeThatNobodyReadsTheServerStillAnswers) {
  const std::uint16_t port = UnusedLoopbackPort();
  NamedPipe output;
  output.Shrink(16384);
  BackgroundProcess tool(VANTICK_BINARY, {"--serve", "127.0.0.1:" + std::to_string(port), "-v"}, output.Path());
  const std::string startup = output.ReadUntil("No --allow");
  ASSERT_NE(startup.find("Serving Prometheus probes on http://127.0.0.1:" + std::to_string(port)), std::string::npos)
      << startup;

  // From here nobody reads. Far more request lines than the pipe and the
  // log's queue take.
  std::string requests;
  for (int i = 0; i < 3999; ++i) requests += "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";
  requests += GetRequest("/x");
  const auto start = std::chrono::steady_clock::now();
  const HttpAnswer flood = Exchange(port, requests, 20s);
  EXPECT_EQ(ParseHttpAnswers(flood.raw).size(), 4000u);
  const HttpAnswer metrics = Get(port, "/metrics");
  const auto answeredAfter = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(metrics.status, 200) << metrics.Describe();
  const auto samples = ParseExposition(metrics.body);
  ASSERT_EQ(samples.count("vantick_request_log_dropped_total"), 1u);
  EXPECT_GT(samples.at("vantick_request_log_dropped_total"), 0);
  // Loose: a free output takes well under a second for all of them.
  EXPECT_LT(answeredAfter, 10s);

  // Stopped while its output took nothing.
  EXPECT_EQ(tool.Stop(10s), std::optional<int>(3));
}

// SIGHUP reads the targets file again, also when nothing that the server
// looks at every second (modification time, size) has changed.
TEST(ServeTargets, AHangUpReadsTheTargetsFileAgain) {
  LoopbackPeer first(PeerBehaviour::Silent), second(PeerBehaviour::Silent);
  const std::string one = "127.0.0.1:" + std::to_string(first.Port());
  const std::string two = "127.0.0.1:" + std::to_string(second.Port());
  ASSERT_EQ(one.size(), two.size()) << "the two files must be of one size";
  const std::filesystem::path work = std::filesystem::temp_directory_path() / ("vantick-hup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  const std::filesystem::path file = work / "targets.json";
  const auto write = [&](const std::string& target) {
    std::ofstream(file, std::ios::trunc) << "[{\"targets\": [\"" << target << "\"]}]\n";
  };
  write(one);
  const std::string output = (work / "vantick.out").string();
  BackgroundProcess vantick(VANTICK_BINARY,
                            {"--serve", "127.0.0.1:0", "--targets", file.string(), "--probe-interval", "0.1"}, output);
  const std::regex serving("Serving Prometheus probes on http://127\\.0\\.0\\.1:([0-9]+)/");
  std::smatch match;
  std::string text;
  Eventually([&] {
    text = ReadFileText(output);
    return std::regex_search(text, match, serving) && text.find("Probing 1 targets") != std::string::npos;
  });
  ASSERT_TRUE(std::regex_search(text, match, serving)) << text;
  const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));
  const auto replies = [](const std::string& target) {
    return "vantick_probes_total{target=\"" + target + "\",outcome=\"reply\"}";
  };
  const auto metrics = [&] { return ParseExposition(Get(port, "/metrics").body); };
  Eventually([&] { return metrics().count(replies(one)) == 1; });

  // Another target, and the file's time and size as they were.
  const std::filesystem::file_time_type modified = std::filesystem::last_write_time(file);
  write(two);
  std::filesystem::last_write_time(file, modified);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(metrics().count(replies(two)), 0u) << "read again without a reason";

  ASSERT_EQ(::kill(static_cast<pid_t>(vantick.Pid()), SIGHUP), 0);
  Eventually([&] { return ReadFileText(output).find("Targets read again from") != std::string::npos; });
  Eventually([&] {
    const auto now = metrics();
    return now.count(replies(two)) == 1 && now.at(replies(two)) >= 1;
  });
  const auto after = metrics();
  EXPECT_EQ(after.count(replies(one)), 0u);
  EXPECT_TRUE(vantick.Running());
  EXPECT_EQ(vantick.Stop(), std::optional<int>(0));
  text = ReadFileText(output);
  EXPECT_NE(text.find("Targets read again from " + file.string() + ": 1 targets\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nBYE\n"), std::string::npos) << text;
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
}

// --source ties every probe to its address: /probe's, and the continuous
// prober's. Linux answers for all of 127.0.0.0/8 on lo, so the peer on
// 127.0.0.1 sees 127.0.0.2 come.
TEST(ServeSource, EveryProbeComesFromTheSourceAddress) {
  LoopbackPeer watched(PeerBehaviour::Silent), asked(PeerBehaviour::Silent);
  const std::filesystem::path work =
      std::filesystem::temp_directory_path() / ("vantick-source-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  const std::filesystem::path file = work / "targets.json";
  std::ofstream(file) << "[{\"targets\": [\"127.0.0.1:" << watched.Port() << "\"]}]\n";
  const std::string output = (work / "vantick.out").string();
  BackgroundProcess vantick(VANTICK_BINARY,
                            {"--serve", "127.0.0.1:0", "--source", "127.0.0.2", "--targets", file.string(),
                             "--probe-interval", "0.2"},
                            output);
  const std::regex serving("Serving Prometheus probes on http://127\\.0\\.0\\.1:([0-9]+)/");
  std::smatch match;
  std::string text;
  Eventually([&] {
    text = ReadFileText(output);
    return std::regex_search(text, match, serving);
  });
  ASSERT_TRUE(std::regex_search(text, match, serving)) << text;
  const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));

  const HttpAnswer probe = Get(port, "/probe?target=127.0.0.1:" + std::to_string(asked.Port()));
  ASSERT_EQ(probe.status, 200) << probe.Describe();
  EXPECT_EQ(ParseExposition(probe.body).at("probe_success"), 1) << probe.body;
  ASSERT_TRUE(asked.WaitHandled(1, 5s));
  EXPECT_EQ(asked.ClientAddresses(), std::vector<std::string>{"127.0.0.2"});

  ASSERT_TRUE(watched.WaitHandled(2, 10s));
  for (const std::string& from : watched.ClientAddresses()) EXPECT_EQ(from, "127.0.0.2");

  // A target of the other family cannot be probed from an IPv4 source: the
  // request is refused with the reason, and nothing connects.
  LoopbackPeer six(PeerBehaviour::Silent, peer_sockets::PeerFamily::IPv6);
  for (const std::string& query : {"target=[::1]:" + std::to_string(six.Port()),
                                   "target=localhost:" + std::to_string(six.Port()) + "&family=6"}) {
    const HttpAnswer other = Get(port, "/probe?" + query);
    EXPECT_EQ(other.status, 400) << other.Describe();
    EXPECT_NE(other.body.find("the IPv4 source address 127.0.0.2 cannot probe over IPv6"), std::string::npos)
        << other.body;
  }
  EXPECT_EQ(six.Accepted(), 0);

  EXPECT_EQ(vantick.Stop(10s), std::optional<int>(0));
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
}

}  // namespace
