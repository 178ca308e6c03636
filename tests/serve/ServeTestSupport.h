// What the tests of the prober service share: a server on a loopback port
// chosen by the system, probes through HTTP, and surroundings for RunServe
// that a test scripts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ContinuousProber.h"
#include "HttpTestClient.h"
#include "ProbeServer.h"
#include "Serve.h"

namespace vantick::testing {

// Options for a server on 127.0.0.1 and a port that the system chooses.
serve::ProbeServer::Options LoopbackServerOptions();

// A started server; destroying it shuts it down.
std::unique_ptr<serve::ProbeServer> StartServer(serve::ProbeServer::Options options = LoopbackServerOptions());

// GET /probe?<query> answered with 200 and the exposition's content type;
// the samples of its body. A test failure otherwise.
std::map<std::string, double> ProbeMetrics(std::uint16_t port, const std::string& query,
                                           const std::vector<std::string>& headerLines = {});

// The one outcome whose probe_outcome sample is 1; "" unless exactly one is.
std::string OutcomeOf(const std::map<std::string, double>& samples);

// Waits up to 20 s for `condition`, looking every 5 ms.
bool Eventually(const std::function<bool()>& condition);

// The continuous prober's probe counts and histograms, as /metrics writes
// them from a snapshot of its watch.
std::string WatchExposition(const serve::WatchSnapshot& snapshot);

// RunServe's surroundings: lines are kept, a stop is requested by the test.
class ScriptedServeEnvironment final : public serve::ServeEnvironment {
 public:
  cli::ProbeClock::time_point Now() override { return cli::ProbeClock::now(); }
  cli::WallClock::time_point WallNow() override { return cli::WallClock::now(); }
  void WriteLine(std::string_view text) override;
  void PauseUntil(cli::ProbeClock::time_point deadline) override;
  bool StopRequested() override;
  void WriteErrorLine(std::string_view text) override;

  void RequestStop();
  std::vector<std::string> Lines() const;
  std::vector<std::string> ErrorLines() const;
  // The port of the "Serving ... on http://127.0.0.1:PORT/" line, once it
  // has come (0 when it does not come within 20 s).
  std::uint16_t WaitForServingPort();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<std::string> errorLines_;
  bool stop_ = false;
};

}  // namespace vantick::testing
