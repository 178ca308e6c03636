#include "HappyEyeballs.h"

#include <algorithm>

namespace vantick::cli {

EyeballsRound HappyEyeballsRound(const FamilyAttempt& ipv6, const FamilyAttempt& ipv4) {
  const bool ipv6Connected = ipv6.end == AttemptEnd::Connected;
  const bool ipv4Connected = ipv4.end == AttemptEnd::Connected;
  if (!ipv6Connected && !ipv4Connected) return {EyeballsChoice::Neither, {}};
  // The faster family on its own, as a client that knew beforehand would
  // have met it.
  std::chrono::nanoseconds best = ipv6Connected ? ipv6.time : ipv4.time;
  if (ipv6Connected && ipv4Connected) best = std::min(ipv6.time, ipv4.time);
  // IPv4 starts after the delay, or as soon as IPv6 failed before it.
  std::chrono::nanoseconds ipv4Start = kConnectionAttemptDelay;
  if (!ipv6Connected) ipv4Start = std::min<std::chrono::nanoseconds>(ipv6.time, kConnectionAttemptDelay);
  const std::chrono::nanoseconds ipv4Done = ipv4Start + ipv4.time;
  // A tie goes to IPv6, which the client started first.
  if (ipv6Connected && (!ipv4Connected || ipv6.time <= ipv4Done)) {
    return {EyeballsChoice::IPv6, ipv6.time - best};
  }
  return {EyeballsChoice::IPv4, ipv4Done - best};
}

FamilyAttempt AttemptOf(const engine::ProbeResult& result, std::int32_t connectTimeoutMs) {
  switch (result.outcome) {
    case engine::ProbeOutcome::Reply:
    case engine::ProbeOutcome::NoResponse:
      return {AttemptEnd::Connected, result.connectTime};
    case engine::ProbeOutcome::Timeout:
      return {AttemptEnd::Failed, std::chrono::milliseconds(connectTimeoutMs)};
    case engine::ProbeOutcome::Error:
      break;
  }
  return {AttemptEnd::Failed, {}};
}

void HappyEyeballsTally::Add(const EyeballsRound& round) {
  switch (round.used) {
    case EyeballsChoice::IPv6: ++ipv6Used_; break;
    case EyeballsChoice::IPv4: ++ipv4Used_; break;
    case EyeballsChoice::Neither: ++neither_; break;
  }
  totalAddedWait_ += round.addedWait;
}

std::chrono::nanoseconds HappyEyeballsTally::AverageAddedWait() const {
  const std::uint64_t connected = ipv6Used_ + ipv4Used_;
  if (connected == 0) return {};
  return totalAddedWait_ / static_cast<std::int64_t>(connected);
}

}  // namespace vantick::cli
