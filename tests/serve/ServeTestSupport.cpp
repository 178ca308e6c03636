/*
 * Starts probe servers on loopback for tests, turns their HTTP answers into metric samples and
 * gives the service loop surroundings that a test can script. In those surroundings one mutex
 * guards the kept lines, the error lines and the stop flag, and one condition variable wakes both
 * a paused service and a test that waits for the port. The service has to run on another thread
 * than the test, because WaitForServingPort blocks until that service writes its line.
 */
#include "ServeTestSupport.h"

#include <regex>
#include <thread>

namespace vantick::testing {

serve::ProbeServer::Options LoopbackServerOptions() {
  serve::ProbeServer::Options options;
  options.listen.address = "127.0.0.1";
  options.listen.port = 0;
  return options;
}

std::unique_ptr<serve::ProbeServer> StartServer(serve::ProbeServer::Options options) {
  auto server = std::make_unique<serve::ProbeServer>(std::move(options));
  server->Start();
  return server;
}

std::map<std::string, double> ProbeMetrics(std::uint16_t port, const std::string& query,
                                           const std::vector<std::string>& headerLines) {
  const HttpAnswer answer = Get(port, "/probe?" + query, headerLines);
  EXPECT_EQ(answer.status, 200) << query << "\n" << answer.Describe();
  EXPECT_EQ(answer.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // EXPECT_EQ does not leave the function, so an answer with another status is kept from the
  // parser here.
  if (answer.status != 200) return {};
  return ParseExposition(answer.body);
}

std::string OutcomeOf(const std::map<std::string, double>& samples) {
  std::string outcome;
  int ones = 0;
  for (const char* name : {"reply", "no_response", "timeout", "error"}) {
    const auto it = samples.find("probe_outcome{outcome=\"" + std::string(name) + "\"}");
    if (it != samples.end() && it->second == 1) {
      outcome = name;
      ++ones;
    }
  }
  // Two samples of 1 contradict each other and give the same result as none.
  return ones == 1 ? outcome : std::string();
}

bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline catches a condition that came true during the final sleep.
  return condition();
}

std::string WatchExposition(const serve::WatchSnapshot& snapshot) {
  std::string text;
  snapshot.AppendProbesTotal(text);
  snapshot.AppendFamilies(text);
  return text;
}

void ScriptedServeEnvironment::WriteLine(std::string_view text) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(text);
  changed_.notify_all();
}

void ScriptedServeEnvironment::PauseUntil(cli::ProbeClock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // WriteLine notifies the same variable, so the predicate sends the wait back to sleep until a
  // stop or the deadline.
  changed_.wait_until(lock, deadline, [this] { return stop_; });
}

bool ScriptedServeEnvironment::StopRequested() {
  std::lock_guard lock(mutex_);
  return stop_;
}

void ScriptedServeEnvironment::WriteErrorLine(std::string_view text) {
  std::lock_guard lock(mutex_);
  // No wait looks at the error lines, so nobody is notified.
  errorLines_.emplace_back(text);
}

void ScriptedServeEnvironment::RequestStop() {
  std::lock_guard lock(mutex_);
  stop_ = true;
  changed_.notify_all();
}

std::vector<std::string> ScriptedServeEnvironment::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> ScriptedServeEnvironment::ErrorLines() const {
  std::lock_guard lock(mutex_);
  return errorLines_;
}

std::uint16_t ScriptedServeEnvironment::WaitForServingPort() {
  const std::regex serving("Serving Prometheus probes on http://127\\.0\\.0\\.1:([0-9]+)/ .*");
  std::unique_lock lock(mutex_);
  std::uint16_t port = 0;
  // The predicate runs before the first sleep, so a line written before this call is found too.
  changed_.wait_for(lock, std::chrono::seconds(20), [&] {
    for (const std::string& line : lines_) {
      std::smatch match;
      if (std::regex_match(line, match, serving)) {
        port = static_cast<std::uint16_t>(std::stoi(match[1]));
        return true;
      }
    }
    return false;
  });
  return port;
}

}  // namespace vantick::testing
