/*
 * Implements the fake client and environment, which act only on a shared FakeWorld. Each call
 * appends to the world's log, and calls that would take time move its clock forward instead of
 * waiting. Connect takes the next scripted probe and sets up what IsConnected and ConnectDuration
 * report afterwards. Stop requests are raised by Connect or PauseUntil and seen by the loop
 * through StopRequested.
 */
#include "ProbeFakes.h"

#include <algorithm>

#include "IdException.h"
#include "Rtl/RtlException.h"

namespace vantick::cli::fakes {

FakeWorld* FakeClient::world = nullptr;

double FakeWorld::Ms(ProbeClock::time_point at) const {
  return std::chrono::duration<double, std::milli>(at - start).count();
}

std::unique_ptr<FakeClient> FakeClient::Create() {
  world->log.push_back("Create");
  // The attempt is already logged, but a failed one does not count in created.
  if (world->createFails) EIdStackInitializationFailed::RaiseWithMessage("no sockets today");
  ++world->created;
  return std::unique_ptr<FakeClient>(new FakeClient(*world));
}

FakeClient::~FakeClient() {
  ++world_.destroyed;
  world_.log.push_back("Destroy");
}

void FakeClient::SetHost(const std::string& host) {
  world_.log.push_back("SetHost " + host);
  host_ = host;
}

void FakeClient::SetPort(std::int64_t value) {
  world_.log.push_back("SetPort " + std::to_string(value));
  // The log keeps the value as passed, the port its low 16 bits: 65616 becomes 80.
  port_ = static_cast<std::uint16_t>(value & 0xFFFF);
}

void FakeClient::SetIPVersion(TIdIPVersion value) {
  world_.log.push_back(value == Id_IPv6 ? "SetIPVersion 6" : "SetIPVersion 4");
  ipVersion_ = value;
}

void FakeClient::SetConnectTimeout(std::int32_t value) {
  world_.log.push_back("SetConnectTimeout " + std::to_string(value));
  connectTimeout_ = value;
}

void FakeClient::Connect() {
  ++world_.connects;
  world_.connectStartsMs.push_back(world_.Ms(world_.now));
  world_.log.push_back("Connect");
  ScriptedProbe probe;
  // Once the script is used up, each further probe is the default one: not connected, taking no
  // time.
  if (!world_.script.empty()) {
    probe = world_.script.front();
    world_.script.pop_front();
  }
  world_.now += probe.connectTakes;
  connectDuration_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
      world_.handshake.value_or(probe.connectTakes));
  // Set before the failure is raised below, so a probe that raises counts towards the stop as
  // well.
  if (world_.stopAfterConnects != 0 && world_.connects >= world_.stopAfterConnects) world_.stop = true;
  connected_ = probe.outcome == ScriptedProbe::Outcome::Connected;
  // Last, because nothing after a throw would run: clock, duration and connected state must be in
  // place by now.
  if (probe.outcome == ScriptedProbe::Outcome::Raises) probe.raise();
}

bool FakeClient::IsConnected() {
  world_.log.push_back("IsConnected");
  world_.now += world_.isConnectedTakes;
  return connected_;
}

void FakeClient::Disconnect() {
  world_.log.push_back("Disconnect");
  world_.now += world_.disconnectTakes;
  connected_ = false;
}

WallClock::time_point FakeEnvironment::WallNow() {
  return WallClock::time_point(std::chrono::seconds(1'700'000'000)) +
         std::chrono::duration_cast<WallClock::duration>(world_.now - world_.start);
}

void FakeEnvironment::WriteErrorLine(std::string_view text) {
  world_.log.push_back("ErrorLine " + std::string(text));
  world_.errorLines.emplace_back(text);
}

void FakeEnvironment::WriteLine(std::string_view text) {
  // The time passes even when the write then fails.
  world_.now += world_.writeTakes;
  for (const auto& failing : world_.failingLines) {
    if (text.starts_with(failing)) {
      world_.log.push_back("WriteFails " + std::string(text));
      throw EOSError::ForCode(28);
    }
  }
  world_.log.push_back("Line " + std::string(text));
  world_.lines.emplace_back(text);
}

void FakeEnvironment::PauseUntil(ProbeClock::time_point deadline) {
  const double forMs = world_.Ms(deadline) - world_.Ms(world_.now);
  // A pause with no time left, or one after a stop, is neither counted nor logged, so it does not
  // use up a number of stopDuringPause.
  if (forMs <= 0 || world_.stop) return;
  ++world_.pauses;
  world_.log.push_back("Pause " + std::to_string(static_cast<long long>(forMs)));
  if (world_.stopDuringPause == world_.pauses) {
    // The stop arrives half-way; the pause ends there.
    world_.now += (deadline - world_.now) / 2;
    world_.stop = true;
    return;
  }
  world_.now = std::max(world_.now, deadline);
}

}  // namespace vantick::cli::fakes
