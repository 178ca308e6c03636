// What one probe of the options form found out, before it is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "Options.h"

namespace vantick::probe {

enum class ProbeOutcome {
  Reply,       // connected, and still connected when checked
  NoResponse,  // connected, but the peer had closed or reset already
  Timeout,     // no answer within the connect limit
  Error        // any other failure: a socket error, a name that does not resolve, port 0
};

struct ProbeResult {
  ProbeOutcome outcome = ProbeOutcome::Error;
  // The time of the connect, for a reply.
  std::chrono::nanoseconds connectTime{};
  // The time of the name lookup, when the host was a name.
  std::optional<std::chrono::nanoseconds> lookupTime;
  // The address connected to, or tried; empty when the probe got that far.
  std::string address;
  AddressFamily family = AddressFamily::IPv4;
  // For an error: the socket error code, when the failure has one.
  std::optional<int> errorCode;
  // For a time-out and an error: the failure's message, as the text lines
  // write it (a socket error's two lines are joined by CR LF).
  std::string message;
};

// A probe as the run numbered and dated it.
struct ProbeRecord {
  std::int64_t sequence = 0;  // from 1
  std::chrono::system_clock::time_point started;
  ProbeResult result;
};

}  // namespace vantick::probe
