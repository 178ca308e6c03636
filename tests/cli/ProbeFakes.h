// A scripted client and surroundings for the probe loop and the driver:
// a clock that moves only when the script says, a console that records, and
// a client whose every probe ends as the script says.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "IdConnectSettings.h"
#include "IdStack.h"
#include "ProbeEnvironment.h"

namespace vantick::cli::fakes {

using std::chrono::milliseconds;

struct ScriptedProbe {
  enum class Outcome { Connected, NotConnected, Raises };
  Outcome outcome = Outcome::NotConnected;
  ProbeClock::duration connectTakes{};
  // For Raises: throws the failure.
  std::function<void()> raise;
};

// Everything the fakes share, and what they saw. Times in the log are
// milliseconds since the fake clock's start.
struct FakeWorld {
  ProbeClock::time_point start{};
  ProbeClock::time_point now{};
  std::deque<ScriptedProbe> script;
  ProbeClock::duration isConnectedTakes{};
  ProbeClock::duration disconnectTakes{};
  ProbeClock::duration writeTakes{};
  // What the client's ConnectDuration reports after each Connect; the
  // scripted connectTakes when not set.
  std::optional<ProbeClock::duration> handshake;

  // A stop is requested once this many Connect calls have returned or
  // raised (0: never by count).
  int stopAfterConnects = 0;
  // A stop is requested half-way through the pause with this number,
  // counted from 1 among the pauses that had time left to wait (0: never).
  int stopDuringPause = 0;
  bool stop = false;

  // WriteLine raises EOSError for lines that start with one of these.
  std::vector<std::string> failingLines;
  // Client::Create raises EIdStackInitializationFailed.
  bool createFails = false;

  int created = 0;
  int destroyed = 0;
  int connects = 0;
  int pauses = 0;
  std::vector<double> connectStartsMs;
  std::vector<std::string> lines;
  std::vector<std::string> errorLines;
  std::vector<std::string> log;

  double Ms(ProbeClock::time_point at) const;
};

class FakeClient {
 public:
  // The world the next Create uses; a test sets it up first.
  static FakeWorld* world;

  static std::unique_ptr<FakeClient> Create();
  ~FakeClient();

  void SetHost(const std::string& host);
  const std::string& Host() const { return host_; }
  void SetPort(std::int64_t value);
  std::uint16_t Port() const { return port_; }
  void SetIPVersion(TIdIPVersion value);
  TIdIPVersion IPVersion() const { return ipVersion_; }
  void SetConnectTimeout(std::int32_t value);
  std::int32_t ConnectTimeout() const { return connectTimeout_; }

  void Connect();
  std::chrono::nanoseconds ConnectDuration() const { return connectDuration_; }
  // A scripted client looks nothing up and connects to its host as given.
  TIdConnectResult LastConnect() const { return TIdConnectResult{host_, port_, ipVersion_, {}, 0, {}, {}}; }
  bool IsConnected();
  void Disconnect();

 private:
  explicit FakeClient(FakeWorld& world) : world_(world) {}

  FakeWorld& world_;
  std::string host_;
  std::uint16_t port_ = 0;
  TIdIPVersion ipVersion_ = Id_IPv4;
  std::int32_t connectTimeout_ = 0;
  bool connected_ = false;
  std::chrono::nanoseconds connectDuration_{0};
};

class FakeEnvironment final : public ProbeEnvironment {
 public:
  explicit FakeEnvironment(FakeWorld& world) : world_(world) {}

  ProbeClock::time_point Now() override { return world_.now; }
  // The wall clock runs with the fake clock, from 2023-11-14 22:13:20 UTC.
  WallClock::time_point WallNow() override;
  void WriteLine(std::string_view text) override;
  void WriteErrorLine(std::string_view text) override;
  void PauseUntil(ProbeClock::time_point deadline) override;
  bool StopRequested() override { return world_.stop; }

 private:
  FakeWorld& world_;
};

}  // namespace vantick::cli::fakes
