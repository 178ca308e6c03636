// What a Happy Eyeballs client (RFC 8305) would have met, told from probes
// of both families: it tries IPv6 first and IPv4 after the 250 ms
// connection-attempt delay, or at once when IPv6 failed before then, and
// takes the first connect that completes. The rounds are paired by the
// caller (the n-th probe of each family); this is the pure reckoning.
#pragma once

#include <chrono>
#include <cstdint>

#include "Probe.h"

namespace vantick::cli {

inline constexpr std::chrono::milliseconds kConnectionAttemptDelay{250};

enum class AttemptEnd { Connected, Failed };

// One family's attempt of a round: when it connected, or when its failure
// was known, counted from its own start.
struct FamilyAttempt {
  AttemptEnd end = AttemptEnd::Failed;
  std::chrono::nanoseconds time{};
};

enum class EyeballsChoice { IPv6, IPv4, Neither };

struct EyeballsRound {
  EyeballsChoice used = EyeballsChoice::Neither;
  // From the client's start to its connect, less the faster family's own
  // connect time: what IPv6's failure or slowness cost. Zero when neither
  // family connected.
  std::chrono::nanoseconds addedWait{};
};

EyeballsRound HappyEyeballsRound(const FamilyAttempt& ipv6, const FamilyAttempt& ipv4);

// A probe as an attempt: a reply and "Not response" connected (the
// handshake completed) after their connect time; a time-out failed at the
// connect limit; an error (a refusal, an unreachable network, a name
// without an address of the family) failed at once, since the probe does
// not time it.
FamilyAttempt AttemptOf(const engine::ProbeResult& result, std::int32_t connectTimeoutMs);

// The rounds of a run, added up for its summary.
class HappyEyeballsTally {
 public:
  void Add(const EyeballsRound& round);

  std::uint64_t Rounds() const { return ipv6Used_ + ipv4Used_ + neither_; }
  std::uint64_t IPv6Used() const { return ipv6Used_; }
  std::uint64_t IPv4Used() const { return ipv4Used_; }
  std::uint64_t Neither() const { return neither_; }
  std::chrono::nanoseconds TotalAddedWait() const { return totalAddedWait_; }
  // Over the rounds where a family connected; zero when none did.
  std::chrono::nanoseconds AverageAddedWait() const;

 private:
  std::uint64_t ipv6Used_ = 0;
  std::uint64_t ipv4Used_ = 0;
  std::uint64_t neither_ = 0;
  std::chrono::nanoseconds totalAddedWait_{};
};

}  // namespace vantick::cli
